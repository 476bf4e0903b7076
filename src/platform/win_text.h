#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16; nullopt when the text is not valid UTF-8.
std::optional<std::wstring> widenStrict(std::string_view utf8);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// A UTF-8 path as the wide file functions of Windows take it; nullopt when the text is not
// valid UTF-8. A path of 248 characters or more (the most a directory's name may take in the
// ordinary form), as written or once made absolute against the current directory, is made
// absolute and given the extended-length prefix, "\\?\" or "\\?\UNC\" for a share, which
// lifts the limit of 260 characters on every Windows version, whether or not the system
// enables long paths. Shorter paths pass unchanged.
std::optional<std::wstring> nativePath(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's description of a Windows error code (looked up in `module` when given, for
// codes of a library such as WinHTTP), with a lower-case first letter and without the final
// full stop; `fallback`, or "error N", when the system has none.
std::string windowsErrorText(unsigned long code, const wchar_t* module = nullptr,
                             std::string_view fallback = {});

}  // namespace platform
