/*
 * Splits a URL into its parts, writes it back and resolves a reference against a base. parseURL
 * cuts off the fragment, the scheme and the query in that order, then hands the authority to
 * parseAuthority and keeps the remainder as the path. The path is held both raw and unescaped;
 * toString and resolveReference build on the raw form, so that an escaped slash is not taken for a
 * separator. Flags such as hasQuery tell an empty part from an absent one, which lets a lone "?"
 * survive the round trip.
 */
#include "base/url.h"

#include <vector>

#include "base/strings.h"

namespace base {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHex accepts; anything else would fall through to the last line and
// give a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes percent escapes and leaves "+" alone: "a%2Fb" becomes "a/b", while "100%" fails because
// two hex digits must follow the sign.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Error("invalid URL escape " + quoted(s.substr(i, 3)));
    }
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// An empty port passes, so "host:" is accepted; url.port then stays empty and toString writes no
// colon.
bool validPort(std::string_view port) {
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validHostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalized names
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// Fills the user info, host and port of url. Some of them may already be set when an error is
// returned, so the caller must then drop the whole url.
Error parseAuthority(std::string_view authority, URL& url) {
  // The last "@" divides, so that earlier ones stay in the user info: "a@b@host" gives "a@b" and
  // "host".
  std::size_t at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    url.hasUserInfo = true;
    url.userInfo = std::string(authority.substr(0, at));
    hostPort = authority.substr(at + 1);
  }
  for (char c : hostPort) {
    if (!validHostChar(c))
      return Error("invalid character " + quoted(std::string_view(&c, 1)) + " in host name");
  }
  // Colons inside brackets belong to the address, so the port is sought only behind the closing
  // bracket: "[::1]:80" gives the host "[::1]", brackets kept, and the port "80".
  if (!hostPort.empty() && hostPort[0] == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view rest = hostPort.substr(close + 1);
    url.host = std::string(hostPort.substr(0, close + 1));
    if (!rest.empty()) {
      if (rest[0] != ':' || !validPort(rest.substr(1))) {
        return Error("invalid port " + quoted(rest) + " after host");
      }
      url.port = std::string(rest.substr(1));
    }
    return {};
  }
  // Dividing at the last colon leaves an earlier one in the host, where the test below refuses it:
  // "a:80" passes, "a:1:80" does not.
  std::size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = hostPort.substr(colon + 1);
    if (!validPort(port))
      return Error("invalid port " + quoted(hostPort.substr(colon)) + " after host");
    url.port = std::string(port);
    hostPort = hostPort.substr(0, colon);
  }
  // Outside brackets a host name holds no colon, and brackets stand only around the whole.
  if (hostPort.find_first_of("[]:") != std::string_view::npos) {
    return Error("invalid host " + quoted(hostPort));
  }
  url.host = std::string(hostPort);
  return {};
}

// Resolves "." and ".." on a stack of segments: "/a/b/../c" gives "/a/c". A ".." with nothing left
// to remove is dropped, so "/../a" gives "/a". Empty segments are kept, and doubled slashes with
// them.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string> out;
  bool absolute = !path.empty() && path[0] == '/';
  std::size_t i = absolute ? 1 : 0;
  bool trailingSlash = false;
  // The loop also runs at i == path.size(), where a final slash yields one more, empty segment;
  // without it "/a/" would lose its slash.
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(i, next - i);
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else {
      out.emplace_back(seg);
    }
    i = next + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  // A path ending in a dot segment names a directory: "/a/b/.." gives "/a/", not "/a".
  if (trailingSlash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

}  // namespace

std::string URL::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string URL::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority || !host.empty()) {
      out += "//";
      if (hasUserInfo) out += userInfo + "@";
      out += host;
      if (!port.empty()) out += ":" + port;
    }
    out += rawPath;
  }
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<URL> parseURL(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Error("net/url: invalid control character in URL");
  }
  URL url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    // Decoded only to refuse a bad escape; the fragment is kept as written.
    Result<std::string> frag = unescape(url.fragment);
    if (!frag) return frag.error();
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits and signs count only after the first character, so "1a:b" has no scheme here and
    // fails at the colon test further down.
    if (letter || (i > 0 && other)) continue;
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      url.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query goes before the tests on the path, so that a colon or slash inside it has no say
  // there: "a?b:c" is a valid relative reference.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no leading slash the rest is not split further: "mailto:a@b" gives the
  // opaque part "a@b" and an empty path.
  if (!url.scheme.empty() && !rest.empty() && rest[0] != '/') {
    url.opaque = std::string(rest);
    return url;
  }
  if (url.scheme.empty()) {
    // A colon in the first segment of a relative reference would read as a scheme.
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    // Without a slash the position is npos and substr takes everything, so "//host" is all
    // authority and the path stays empty.
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (Error err = parseAuthority(authority, url)) return err;
  }
  url.rawPath = std::string(rest);
  Result<std::string> path = unescape(rest);
  if (!path) return path.error();
  url.path = *path;
  return url;
}

URL resolveReference(const URL& base, const URL& ref) {
  URL out;
  if (!ref.scheme.empty()) {
    out = ref;
    out.rawPath = removeDotSegments(ref.rawPath);
  } else if (ref.hasAuthority) {
    out = ref;
    out.scheme = base.scheme;
    out.rawPath = removeDotSegments(ref.rawPath);
  } else {
    out = base;
    out.hasFragment = ref.hasFragment;
    out.fragment = ref.fragment;
    // An empty path keeps the path of the base, and its query too unless ref brings its own; the
    // fragment of the base is not inherited.
    if (ref.rawPath.empty()) {
      if (ref.hasQuery) {
        out.hasQuery = true;
        out.query = ref.query;
      }
    } else {
      out.hasQuery = ref.hasQuery;
      out.query = ref.query;
      if (ref.rawPath[0] == '/') {
        out.rawPath = removeDotSegments(ref.rawPath);
      } else {
        std::string merged;
        if (base.hasAuthority && base.rawPath.empty()) {
          merged = "/" + ref.rawPath;
        } else {
          std::size_t slash = base.rawPath.rfind('/');
          merged =
              (slash == std::string::npos ? "" : base.rawPath.substr(0, slash + 1)) + ref.rawPath;
        }
        out.rawPath = removeDotSegments(merged);
      }
    }
  }
  // The raw path may have changed above, so the decoded one is derived from it anew; if that
  // fails, the raw text takes its place.
  Result<std::string> path = unescape(out.rawPath);
  out.path = path ? *path : out.rawPath;
  return out;
}

// Escapes byte by byte, so a character of several bytes gets one escape for each: "é" in UTF-8
// gives "%C3%A9". A slash becomes "%2F", which keeps the text a single segment when it is put into
// a path.
std::string escapePathSegment(std::string_view segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out += c;
    } else {
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

}  // namespace base
