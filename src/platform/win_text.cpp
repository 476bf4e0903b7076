/*
 * Converts text between UTF-8 and the UTF-16 of Windows calls, and builds paths and error messages
 * on top of that. Both directions ask the system for the length first, then fill a string of
 * exactly that size. The strict and lenient widenings share one helper and differ only in its
 * flags; path handling starts from the strict one, so bad UTF-8 stops before any path call.
 */
#include "platform/win_text.h"

#include <windows.h>

#include <climits>

namespace platform {
namespace {

// Empty input succeeds with an empty string, because the system call treats a length of zero as an
// error. Nullopt means the text exceeds an int's range or the system refused it.
std::optional<std::wstring> convert(std::string_view utf8, DWORD flags) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return std::nullopt;
  int size = static_cast<int>(utf8.size());
  int wide = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (wide <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), wide);
  return out;
}

}  // namespace

std::optional<std::wstring> widenStrict(std::string_view utf8) {
  return convert(utf8, MB_ERR_INVALID_CHARS);
}

std::optional<std::wstring> nativePath(std::string_view utf8) {
  constexpr DWORD kLongPath = 248;
  std::optional<std::wstring> wide = widenStrict(utf8);
  if (!wide || wide->empty()) return wide;
  // Device and extended-length paths go to the system as written.
  if (wide->starts_with(L"\\\\?\\") || wide->starts_with(L"\\\\.\\")) return wide;
  // The limit applies to the text and to the absolute path the system makes of it, so a short
  // relative name in a deep current directory can pass it too. The size asked for first
  // counts the final null.
  bool longText = wide->size() >= kLongPath;
  DWORD size = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  // The first size includes the null: 248 means 247 characters, still short, while 249 means 248
  // and goes on.
  if (size == 0 || (size <= kLongPath && !longText)) return wide;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide->c_str(), size, full.data(), nullptr);
  // The second call returns the length without the null, or a needed size if the buffer no longer
  // suffices, as after a change of current directory; the path then stays as written.
  if (length == 0 || length >= size || (length < kLongPath && !longText)) return wide;
  full.resize(length);
  // Forward slashes slip past the earlier prefix check: "//?/C:/x" only becomes "\\?\C:\x" here,
  // and must not be prefixed twice.
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring widen(std::string_view utf8) { return convert(utf8, 0).value_or(std::wstring()); }

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  int size = static_cast<int>(utf16.size());
  int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code, const wchar_t* module, std::string_view fallback) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE source = nullptr;
  // Finds only a module already loaded; otherwise the system's table is used.
  if (module != nullptr) source = GetModuleHandleW(module);
  flags |= source != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  DWORD len = FormatMessageW(flags, source, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (len == 0 && buffer == nullptr) {
    // Without a US English message, language 0 lets the system pick one.
    len = FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, len));
    LocalFree(buffer);
  }
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) {
    if (!fallback.empty()) return std::string(fallback);
    return "error " + std::to_string(code);
  }
  // A second capital suggests an acronym, so "TLS" stays while "Access" becomes "access".
  if (text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace platform
