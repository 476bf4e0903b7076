/*
 * Loads DLLs at run time and looks up their functions. One way in searches the system directory
 * alone, the other walks the folders of PATH and takes the first file of that name. The handle
 * then serves lookups until close().
 */
#include <windows.h>

#include "platform/shared_library.h"
#include "platform/win_text.h"

namespace platform {

// Only the system directory is searched: a DLL of the same name beside the program or in the
// current directory is never loaded in its place.
base::Result<SharedLibrary> SharedLibrary::open(const char* name) {
  HMODULE module = LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return base::Error(std::string(name) + ": " + windowsErrorText(GetLastError()));
  }
  return SharedLibrary(reinterpret_cast<void*>(module), name);
}

base::Result<std::optional<SharedLibrary>> SharedLibrary::openFromPath(const char* name) {
  // This size counts the terminating null; the second call returns the length without it, so the
  // resize drops it.
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::optional<SharedLibrary>();
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  const std::wstring file = widen(name);
  // The last folder ends at path.size(), which puts start one past it and ends the loop:
  // "C:\a;D:\b" gives starts 0, 5 and 10.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    // A folder relative to the current directory ("lib", "C:lib") is no folder to trust.
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const bool absolute = (folder.size() >= 3 && folder[1] == L':' && separator(folder[2])) ||
                          (folder.size() >= 2 && separator(folder[0]) && separator(folder[1]));
    if (!absolute) continue;
    while (folder.size() > 2 && separator(folder.back())) folder.pop_back();
    // A root such as "C:\" was trimmed to "C:", so the backslash added here makes it absolute
    // again.
    const std::wstring candidate = folder + L"\\" + file;
    DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    // The DLL's own dependencies are looked for beside it and in System32, not along PATH.
    HMODULE module =
        LoadLibraryExW(candidate.c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // The first file found decides: if it does not load, later folders are not tried. An empty
    // optional means only that no folder had it.
    if (module == nullptr) {
      return base::Error(narrow(candidate) + ": " + windowsErrorText(GetLastError()));
    }
    return std::optional<SharedLibrary>(SharedLibrary(reinterpret_cast<void*>(module), name));
  }
  return std::optional<SharedLibrary>();
}

void* SharedLibrary::entryPoint(const char* symbol) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

// Clearing the handle makes a second call harmless; a kept library stays loaded.
void SharedLibrary::close() {
  if (handle_ != nullptr && !kept_) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace platform
