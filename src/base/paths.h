#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The UNC form of a path whose text names a network share: "\\server\share\rest" for
// "\\server\share\rest", "//server/share/rest" and "\\?\UNC\server\share\rest", with
// backslashes throughout. Nothing for every other path, device paths ("\\.\", "\\?\C:\")
// included.
std::optional<std::string> uncFormWindows(std::string_view path);

// Windows: whether the last element of the path names a device instead of a file: CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, COM1 to COM9 or LPT1 to LPT9 (the superscript digits ¹, ² and ³
// count as digits), in any letter case, alone or followed by spaces, an extension or a colon.
// Tested in every form: Windows opens the device for "C:\x\COM1.pdf", and a "\\?\" path
// makes a file of that name that other programs cannot open.
bool isDeviceNameWindows(std::string_view path);

// Windows: whether the last element of the path ends in a dot or a space, which Windows
// drops from a name (or, through a "\\?\" path, writes into one other programs cannot open).
bool endsInDotOrSpaceWindows(std::string_view path);

// Windows: the words a directory operand stands for. The argument rule of Windows programs
// reads a backslash before a double quote as a quote inside the word, and the quoting goes on:
// "D:\Scans 2027\" --parallel 8, as Explorer's "Copy as path" and tab completion end a
// folder, arrives as the one word `D:\Scans 2027" --parallel 8`. The words are the part before
// the first double quote with its backslash back, then the rest split at blanks and tabs. No
// Windows name holds a double quote: a word without one is the only word.
std::vector<std::string> directoryWordsWindows(std::string_view word);

// Windows: whether the path holds a wildcard, "*" or "?", past the "\\?\" that begins an
// extended-length path. No Windows name holds one.
bool holdsWildcardWindows(std::string_view path);
// Windows: whether the path holds a colon after its drive's ("C:\x\a.pdf:hidden",
// "\\?\C:\x\a.pdf::$DATA"), which NTFS takes for a stream of the file rather than the file.
bool namesStreamWindows(std::string_view path);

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
