#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "platform/env.h"

namespace platform {

// An HTTP proxy named by the environment.
struct Proxy {
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
  std::string user;      // per-cent escapes decoded; empty without credentials
  std::string password;  // per-cent escapes decoded

  // "host:port", an IPv6 literal in brackets.
  std::string address() const {
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
  }
};

// Where a request goes by the proxy rule of both transports: through the proxy a variable
// names, straight to the target because NO_PROXY (or no_proxy) names it, or, when no variable
// names a proxy for the target's scheme, by the system's own proxy settings. The variables:
// HTTPS_PROXY (or https_proxy) for https, HTTP_PROXY (or http_proxy) for http, the upper-case
// name first; an empty one counts as unset. NO_PROXY is "*" for every target, else a list
// separated by commas or blanks of host names and domains (a name matches itself and every
// name below it; leading "." or "*." change nothing) and IP addresses (matching that address
// only; names are never resolved), each optionally with ":port" to match that port only; it
// sends a request direct whichever proxy would take it. Loopback targets are no exception. A
// proxy URL without scheme is plain HTTP; without port it uses 1080. Fails with "unsupported
// proxy scheme %q" or "invalid proxy URL %q".
struct ProxyRoute {
  enum class Kind {
    kVariable,  // through `proxy`
    kBypassed,  // direct: NO_PROXY names the target
    kSystem,    // no variable for the scheme: the system's settings decide
  };
  Kind kind = Kind::kSystem;
  std::optional<Proxy> proxy;  // set for kVariable only
};
base::Result<ProxyRoute> proxyRoute(const base::URL& target, Env& env);

// The proxy of proxyRoute for `target`, none for a direct request. The system's settings are
// not consulted here: a target without variable goes direct. The rule of the libcurl transport.
base::Result<std::optional<Proxy>> proxyFor(const base::URL& target, Env& env);

// The proxy that a request of `scheme` ("http" or "https") takes from a proxy list of the
// system's settings: entries "[scheme=][http://]host[:port]" separated by ";" or blanks. The
// first entry for the scheme wins, else the first entry for every scheme; "socks" entries and
// entries for other schemes are never taken. The entry's "host[:port]", or empty when none
// applies and the request goes direct.
std::string systemProxyEntry(std::string_view list, std::string_view scheme);

// Whether the bypass list of the system's proxy settings sends requests to `host` direct, as
// WinHTTP reads it: entries separated by ";" or blanks, each "<local>" (a host name without a
// dot) or a host name or address in which "*" stands for any characters, compared without
// letter case; a scheme before an entry and a port after it are not compared.
bool systemBypassMatches(std::string_view list, std::string_view host);

// The failure of an exchange that a proxy answered with 407: the proxy wants a sign-in that
// the request did not carry or that it refused. Names the proxy's address, never credentials.
base::Error proxyAuthenticationRequired(const std::string& address);

}  // namespace platform
