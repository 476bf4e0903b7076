#include "base/paths.h"

#include "base/strings.h"

namespace base {
namespace {

bool isSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the path begins with two separators, the given character and a separator or its end:
// "\\.\" (the device namespace) or "\\?\" (paths passed to the system unchanged).
bool hasDevicePrefix(std::string_view p, char kind) {
  return p.size() >= 3 && isSep(p[0], true) && isSep(p[1], true) && p[2] == kind &&
         (p.size() == 3 || isSep(p[3], true));
}

// Length of "server\share" at the start of the text: both names, each ended by a separator or
// the end; 0 without a share name.
std::size_t shareLen(std::string_view p) {
  std::size_t n = 0;
  while (n < p.size() && !isSep(p[n], true)) ++n;  // server
  if (n == 0 || n == p.size()) return 0;
  ++n;
  std::size_t shareStart = n;
  while (n < p.size() && !isSep(p[n], true)) ++n;  // share
  return n == shareStart ? 0 : n;
}

// Length of a leading volume name on Windows: "C:", "\\server\share", a device path's first
// element ("\\.\C:", "\\?\C:", "\\.\pipe") or "\\?\UNC\server\share"; none elsewhere.
std::size_t volumeLen(std::string_view p, bool windows) {
  if (!windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && isDriveLetter(p[0])) return 2;
  if (hasDevicePrefix(p, '.') || hasDevicePrefix(p, '?')) {
    if (p.size() <= 4) return p.size();
    std::size_t n = 4;
    while (n < p.size() && !isSep(p[n], true)) ++n;
    // "UNC" names a share after it, which belongs to the volume as in "\\server\share".
    std::string_view first = p.substr(4, n - 4);
    if (first.size() == 3 && (first[0] == 'U' || first[0] == 'u') &&
        (first[1] == 'N' || first[1] == 'n') && (first[2] == 'C' || first[2] == 'c') &&
        n < p.size()) {
      if (std::size_t share = shareLen(p.substr(n + 1))) return n + 1 + share;
    }
    return n;
  }
  if (p.size() >= 5 && isSep(p[0], true) && isSep(p[1], true) && !isSep(p[2], true) &&
      p[2] != '.') {
    std::size_t n = 3;
    while (n < p.size() && !isSep(p[n], true)) ++n;  // server
    if (n < p.size()) {
      ++n;
      if (n < p.size() && !isSep(p[n], true)) {
        while (n < p.size() && !isSep(p[n], true)) ++n;  // share
        return n;
      }
    }
  }
  return 0;
}

// Whether the whole text is a drive without a directory ("C:"): it names the drive's current
// directory, so a name joined to it follows without a separator.
bool isBareDrive(std::string_view p, bool windows) {
  return windows && p.size() == 2 && p[1] == ':' && isDriveLetter(p[0]);
}

std::string clean(std::string_view original, bool windows) {
  const char sep = windows ? '\\' : '/';
  std::size_t volLen = volumeLen(original, windows);
  std::string vol(original.substr(0, volLen));
  if (windows) {
    for (char& c : vol) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0], windows) && isSep(original[1], windows)) return vol;
    return vol + ".";
  }
  bool rooted = isSep(path[0], windows);
  std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;
  if (rooted) {
    out += sep;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r], windows)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], windows))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || isSep(path[r + 2], windows))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !isSep(out.back(), windows)) out.pop_back();
        if (out.size() > dotdot && isSep(out.back(), windows)) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !isSep(path[r], windows); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return vol + out;
}

std::string join(std::string_view dir, std::string_view name, bool windows) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return clean(name, windows);
  if (name.empty()) return clean(dir, windows);
  std::string joined(dir);
  if (!isBareDrive(dir, windows)) joined += windows ? '\\' : '/';
  joined += name;
  return clean(joined, windows);
}

std::string base(std::string_view path, bool windows) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back(), windows)) path.remove_suffix(1);
  path = path.substr(volumeLen(path, windows));
  std::size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1], windows)) --i;
  path = path.substr(i);
  if (path.empty()) return windows ? "\\" : "/";
  return std::string(path);
}

std::string dir(std::string_view path, bool windows) {
  std::size_t volLen = volumeLen(path, windows);
  std::size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1], windows)) --i;
  std::string d = clean(path.substr(volLen, i - volLen), windows);
  std::string vol(path.substr(0, volLen));
  if (d == "." && volLen > 2) return vol;
  return vol + d;
}

// The last element of a Windows path: after the last separator, or after the colon of a
// drive-relative path ("C:name").
std::string_view lastElementWindows(std::string_view p) {
  std::size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1], true)) --i;
  if (i == 0 && p.size() >= 2 && p[1] == ':' && isDriveLetter(p[0])) i = 2;
  return p.substr(i);
}

}  // namespace

bool isAbsPathPosix(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool isAbsPathWindows(std::string_view path) {
  if (path.size() >= 2 && isSep(path[0], true) && isSep(path[1], true)) return true;
  return path.size() >= 3 && path[1] == ':' && isSep(path[2], true);
}

bool isNetworkOrDevicePath(std::string_view path) {
  if (path.size() < 2 || !isSep(path[0], true) || !isSep(path[1], true)) return false;
  // "\\?\C:\..." is a file on a local drive, written to pass the system's name rules.
  bool localDrive = hasDevicePrefix(path, '?') && path.size() >= 7 && isDriveLetter(path[4]) &&
                    path[5] == ':' && isSep(path[6], true);
  return !localDrive;
}

std::optional<std::string> uncFormWindows(std::string_view path) {
  if (path.size() < 3 || !isSep(path[0], true) || !isSep(path[1], true)) return std::nullopt;
  std::string_view rest = path.substr(2);
  if (rest.size() >= 2 && (rest[0] == '?' || rest[0] == '.') && isSep(rest[1], true)) {
    // Of the device forms, only "\\?\UNC\" names a share.
    if (rest[0] != '?' || rest.size() < 6 || toLowerASCII(rest.substr(2, 3)) != "unc" ||
        !isSep(rest[5], true)) {
      return std::nullopt;
    }
    rest = rest.substr(6);
  }
  if (rest.empty() || isSep(rest.front(), true)) return std::nullopt;
  std::string unc = "\\\\";
  for (char c : rest) unc += c == '/' ? '\\' : c;
  return unc;
}

bool isDeviceNameWindows(std::string_view path) {
  std::string_view name = lastElementWindows(path);
  name = name.substr(0, name.find_first_of(".:"));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  const std::string lower = toLowerASCII(name);
  for (std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (lower == device) return true;
  }
  std::string_view port = lower;
  if (port.size() < 4 || (port.substr(0, 3) != "com" && port.substr(0, 3) != "lpt")) return false;
  std::string_view digit = port.substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // Windows takes the Latin-1 superscripts, here in UTF-8, for the digits 1 to 3.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool endsInDotOrSpaceWindows(std::string_view path) {
  return !path.empty() && (path.back() == '.' || path.back() == ' ');
}

bool namesStreamWindows(std::string_view path) {
  if (hasDevicePrefix(path, '?') || hasDevicePrefix(path, '.')) path.remove_prefix(4);
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) path.remove_prefix(2);
  return path.find(':') != std::string_view::npos;
}

std::string joinPathPosix(std::string_view d, std::string_view n) { return join(d, n, false); }
std::string joinPathWindows(std::string_view d, std::string_view n) { return join(d, n, true); }
std::string baseNamePosix(std::string_view p) { return base(p, false); }
std::string baseNameWindows(std::string_view p) { return base(p, true); }
std::string dirNamePosix(std::string_view p) { return dir(p, false); }
std::string dirNameWindows(std::string_view p) { return dir(p, true); }

std::vector<std::string> directoryWordsWindows(std::string_view word) {
  std::size_t quote = word.find('"');
  if (quote == std::string_view::npos) return {std::string(word)};
  std::vector<std::string> words = {std::string(word.substr(0, quote)) + "\\"};
  std::string_view rest = word.substr(quote + 1);
  for (std::size_t start = 0; start < rest.size();) {
    std::size_t end = rest.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) words.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool holdsWildcardWindows(std::string_view path) {
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  return path.find_first_of("*?") != std::string_view::npos;
}

}  // namespace base
