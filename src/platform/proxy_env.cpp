/*
 * Decides whether a request goes direct, through a proxy named by environment variables, or by the
 * system's settings. proxyRoute asks bypassed first and parses the proxy's URL only when no
 * NO_PROXY entry covers the target; proxyFor reduces its answer to an optional proxy. Address
 * literals are turned into bytes there, so that different spellings of one address compare equal.
 * systemProxyEntry and systemBypassMatches read the system's own lists, which have another syntax
 * and are split by nextListEntry.
 */
#include "platform/proxy_env.h"

#include <array>
#include <charconv>
#include <vector>

#include "base/strings.h"

namespace platform {
namespace {

std::string firstSet(Env& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    std::optional<std::string> value = env.get(name);
    if (value && !value->empty()) return *value;
  }
  return {};
}

// from_chars stops at the first character it cannot use, so "80x" is caught by the comparison with
// the end, "-1" by the range and an overflow by ec.
std::optional<int> portNumber(std::string_view digits) {
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 ||
      port > 65535) {
    return std::nullopt;
  }
  return port;
}

using Address = std::vector<unsigned char>;

// Takes exactly four decimal parts of one to three digits, so "1.2.3" stays a host name. Leading
// zeros do not mean octal: "010" is 10.
std::optional<Address> ipv4Address(std::string_view text) {
  Address out;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i++] - '0');
    }
    if (i == start || value > 255) return std::nullopt;
    out.push_back(static_cast<unsigned char>(value));
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects the 16-bit groups before "::" in head and those after it in tail, then fills the gap
// with zeros. "fe80::1" gives head {0xfe80}, tail {1} and six zero groups between them.
std::optional<Address> ipv6Address(std::string_view text) {
  std::vector<unsigned> head, tail;
  std::vector<unsigned>* groups = &head;
  bool compressed = false;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    groups = &tail;
    i = 2;
  }
  while (i < text.size()) {
    // An IPv4 tail takes the place of the last two groups.
    std::size_t dot = text.find('.', i);
    if (dot != std::string_view::npos && text.find(':', i) == std::string_view::npos) {
      std::optional<Address> v4 = ipv4Address(text.substr(i));
      if (!v4) return std::nullopt;
      groups->push_back((*v4)[0] << 8 | (*v4)[1]);
      groups->push_back((*v4)[2] << 8 | (*v4)[3]);
      i = text.size();
      break;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && hexValue(text[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hexValue(text[i++]));
    }
    if (i == start) return std::nullopt;
    groups->push_back(value);
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    // A second colon here makes the "::", allowed once. A single colon at the end of the text is
    // an error, while "1::" is complete.
    if (i < text.size() && text[i] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      groups = &tail;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;
    }
  }
  std::size_t count = head.size() + tail.size();
  // A "::" stands for at least one group, so at most seven may be written beside it. This also
  // keeps 8 - tail.size() from wrapping and the resize from cutting head.
  if (compressed ? count > 7 : count != 8) return std::nullopt;
  std::vector<unsigned> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  Address out;
  for (unsigned group : all) {
    out.push_back(static_cast<unsigned char>(group >> 8));
    out.push_back(static_cast<unsigned char>(group & 0xff));
  }
  return out;
}

// The bytes of an IPv4 or IPv6 address literal; nullopt for a host name.
std::optional<Address> ipAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return ipv6Address(host);
  return ipv4Address(host);
}

// One entry of NO_PROXY: a host name or domain, or an address, and an optional port.
struct Bypass {
  std::string name;  // lower case, without leading dots
  std::optional<Address> address;
  std::optional<int> port;
};

// Reads "name", ".domain", "*.domain", "1.2.3.4", "::1", "[::1]", each optionally followed
// by ":port" (an IPv6 address then in brackets); nullopt for an entry that names nothing.
std::optional<Bypass> parseBypass(std::string entry) {
  Bypass out;
  std::string host;
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = entry.substr(1, close - 1);
    std::string rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !(out.port = portNumber(rest.substr(1)))) return std::nullopt;
    }
  } else if (std::size_t colon = entry.find(':');
             colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    // Exactly one colon separates a port; two or more mean a bare IPv6 address, which the last
    // branch takes whole.
    host = entry.substr(0, colon);
    if (!(out.port = portNumber(std::string_view(entry).substr(colon + 1)))) return std::nullopt;
  } else {
    host = entry;
  }
  // Only the star goes here and the loop below takes the dot, so "*.example.com" and
  // ".example.com" both end up as "example.com".
  if (host.substr(0, 2) == "*.") host.erase(0, 1);
  while (!host.empty() && host.front() == '.') host.erase(0, 1);
  if (host.empty()) return std::nullopt;
  out.address = ipAddress(host);
  out.name = std::move(host);
  return out;
}

bool bypassed(std::string_view noProxy, const base::URL& target) {
  std::string name = base::toLowerASCII(target.hostname());
  std::optional<Address> address = ipAddress(name);
  // The scheme supplies the port when the URL gives none, so an entry "example.com:443" also
  // matches an https target written without a port.
  int port = base::equalFold(target.scheme, "https") ? 443 : 80;
  if (std::optional<int> given = portNumber(target.port)) port = *given;

  std::size_t i = 0;
  while (i < noProxy.size()) {
    std::size_t end = noProxy.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = base::toLowerASCII(noProxy.substr(i, end - i));
    i = end + 1;
    if (entry == "*") return true;
    std::optional<Bypass> bypass = parseBypass(entry);
    if (!bypass || (bypass->port && *bypass->port != port)) continue;
    // Addresses match only the same address; names match themselves and the names below
    // them, never an address.
    if (bypass->address || address) {
      if (bypass->address && address && *bypass->address == *address) return true;
      continue;
    }
    if (name == bypass->name) return true;
    // The character before the suffix has to be a dot: for "api.example.com" and "example.com" it
    // is at index 15 - 11 - 1 = 3, whereas "badexample.com" has a "d" there and does not match.
    if (name.size() > bypass->name.size() && base::hasSuffix(name, bypass->name) &&
        name[name.size() - bypass->name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Decodes once, left to right, and keeps a "%" without two hex digits after it: "p%40ss" gives
// "p@ss", "100%" stays, and "%2540" gives "%40".
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The next entry of a Windows proxy or bypass list (separated by semicolons or white space)
// from position `i` on, moving `i` past it; empty entries are skipped. Nothing at the end.
std::optional<std::string_view> nextListEntry(std::string_view list, std::size_t& i) {
  while (i < list.size()) {
    std::size_t end = list.find_first_of("; \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (!entry.empty()) return entry;
  }
  return std::nullopt;
}

}  // namespace

base::Result<ProxyRoute> proxyRoute(const base::URL& target, Env& env) {
  bool https = base::equalFold(target.scheme, "https");
  std::string value = https ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                            : firstSet(env, "HTTP_PROXY", "http_proxy");
  ProxyRoute route;
  // Asked before the proxy's value is parsed, so a malformed proxy URL does not fail a request
  // that goes direct anyway.
  if (bypassed(firstSet(env, "NO_PROXY", "no_proxy"), target)) {
    route.kind = ProxyRoute::Kind::kBypassed;
    return route;
  }
  if (value.empty()) {
    route.kind = ProxyRoute::Kind::kSystem;
    return route;
  }
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  base::Result<base::URL> url = base::parseURL(text);
  if (!url || url->hostname().empty()) {
    return base::Error("invalid proxy URL " + base::quoted(value));
  }
  if (!base::equalFold(url->scheme, "http")) {
    return base::Error("unsupported proxy scheme " + base::quoted(url->scheme));
  }
  Proxy proxy;
  proxy.host = url->hostname();
  proxy.port = 1080;
  if (!url->port.empty()) {
    std::optional<int> port = portNumber(url->port);
    if (!port) return base::Error("invalid proxy URL " + base::quoted(value));
    proxy.port = *port;
  }
  if (url->hasUserInfo) {
    // Split before decoding, so that a user name can hold a colon as "%3A". Without a colon,
    // substr takes everything as the user and the password stays empty.
    std::size_t colon = url->userInfo.find(':');
    proxy.user = percentDecoded(url->userInfo.substr(0, colon));
    if (colon != std::string::npos)
      proxy.password = percentDecoded(url->userInfo.substr(colon + 1));
  }
  route.kind = ProxyRoute::Kind::kVariable;
  route.proxy = std::move(proxy);
  return route;
}

base::Result<std::optional<Proxy>> proxyFor(const base::URL& target, Env& env) {
  base::Result<ProxyRoute> route = proxyRoute(target, env);
  if (!route) return route.error();
  // kBypassed and kSystem both leave the proxy unset, so the caller cannot tell them apart.
  return route->proxy;
}

// An entry for every scheme is only remembered, since one for the wanted scheme may still follow.
// With "a:1;https=b:2", "https" returns "b:2" at once, while "http" reaches the end and gets
// "a:1".
std::string systemProxyEntry(std::string_view list, std::string_view scheme) {
  std::string general;
  std::size_t i = 0;
  while (std::optional<std::string_view> next = nextListEntry(list, i)) {
    std::string_view entry = *next;
    std::string_view forScheme;
    if (std::size_t equals = entry.find('='); equals != std::string_view::npos) {
      forScheme = entry.substr(0, equals);
      entry.remove_prefix(equals + 1);
    }
    // The scheme before "=" is the target's, the one before "://" the proxy's own, so this has to
    // run after the first was cut off.
    if (std::size_t separator = entry.find("://"); separator != std::string_view::npos) {
      // Only a plain-HTTP proxy is one that this program can speak to.
      if (!base::equalFold(entry.substr(0, separator), "http")) continue;
      entry.remove_prefix(separator + 3);
    }
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (forScheme.empty()) {
      if (general.empty()) general = entry;
    } else if (base::equalFold(forScheme, scheme)) {
      return std::string(entry);
    }
  }
  return general;
}

bool systemBypassMatches(std::string_view list, std::string_view host) {
  // Whether `pattern` matches all of `text`, "*" standing for any characters.
  auto matches = [](auto&& self, std::string_view pattern, std::string_view text) -> bool {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
      // Tries each length for the star, zero included: "*.com" against "a.com" fails with skip 0,
      // then matches with skip 1, which leaves ".com".
      for (std::size_t skip = 0; skip <= text.size(); ++skip) {
        if (self(self, pattern.substr(1), text.substr(skip))) return true;
      }
      return false;
    }
    return !text.empty() && base::equalFold(pattern.substr(0, 1), text.substr(0, 1)) &&
           self(self, pattern.substr(1), text.substr(1));
  };
  std::size_t i = 0;
  while (std::optional<std::string_view> next = nextListEntry(list, i)) {
    std::string_view entry = *next;
    if (base::equalFold(entry, "<local>")) {
      // A colon marks an IPv6 literal, which may have no dot but is not a local name.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) {
        return true;
      }
      continue;
    }
    if (std::size_t separator = entry.find("://"); separator != std::string_view::npos) {
      entry.remove_prefix(separator + 3);
    }
    // The host without a port: an IPv6 address in brackets, or all before a single colon.
    if (entry.front() == '[') {
      // In "[::1]:80" the closing bracket is at index 4, so three characters are kept: "::1".
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.rfind(':') == colon) {
      entry = entry.substr(0, colon);
    }
    if (matches(matches, entry, host)) return true;
  }
  return false;
}

base::Error proxyAuthenticationRequired(const std::string& address) {
  return base::Error("proxy authentication required by " + address);
}

}  // namespace platform
