#pragma once

#include <string>
#include <string_view>

namespace base {

// Path rules of the two system families, as pure functions on text. The rules of the system
// the program runs on are those of platform/files.h.

// POSIX: absolute when it begins with "/".
bool isAbsPathPosix(std::string_view path);
// Windows: absolute when it begins with two separators, or a drive letter and a colon
// directly followed by a separator; "/" and "\" both separate.
bool isAbsPathWindows(std::string_view path);

// Whether the path leaves the local file systems in the Windows way, tested on the text on
// every host: a network share ("\\server\share", "//server/share", "\\?\UNC\server\share")
// or the device namespace ("\\.\" and every "\\?\" path but those of a drive, "\\?\C:\").
bool isNetworkOrDevicePath(std::string_view path);

// The two joined with one separator and cleaned: no doubled separators, no "." elements,
// ".." resolved where it can be. On Windows a bare drive ("C:") takes the name without a
// separator ("C:name", in the drive's current directory).
std::string joinPathPosix(std::string_view dir, std::string_view name);
std::string joinPathWindows(std::string_view dir, std::string_view name);

// The last element of the path (after the last separator).
std::string baseNamePosix(std::string_view path);
std::string baseNameWindows(std::string_view path);

// The directory part, cleaned; "." for a bare file name. On Windows the volume ("C:",
// "\\server\share", "\\.\C:", "\\?\C:", "\\?\UNC\server\share") stays as written.
std::string dirNamePosix(std::string_view path);
std::string dirNameWindows(std::string_view path);

}  // namespace base
