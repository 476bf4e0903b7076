#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A URL or relative reference, split into its parts.
struct URL {
  std::string scheme;         // as written; compare with equalFold
  bool hasAuthority = false;  // "//" followed the scheme (or began a relative reference)
  bool hasUserInfo = false;   // an at sign ended user information, even an empty one
  std::string userInfo;
  std::string host;     // as written, with the brackets of an IPv6 literal
  std::string port;     // digits only, possibly empty
  std::string rawPath;  // as written
  std::string path;     // with per-cent escapes decoded
  std::string opaque;   // text after "scheme:" that does not begin with "/"
  bool hasQuery = false;
  std::string query;  // raw text after "?"
  bool hasFragment = false;
  std::string fragment;  // raw text after "#"

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The reference written back from its parts.
  std::string toString() const;
};

// Parses an absolute URL or a relative reference. Fails on control characters, a bad
// per-cent escape, a bad host or a non-numeric port, a missing scheme before a colon.
Result<URL> parseURL(std::string_view text);

// The reference `ref` resolved against the absolute URL `base`, with dot segments removed.
URL resolveReference(const URL& base, const URL& ref);

// Escapes a text as one path segment: letters, digits and - . _ ~ $ & + : = @ stay, every
// other byte becomes %XX with upper-case hex digits.
std::string escapePathSegment(std::string_view segment);

}  // namespace base
