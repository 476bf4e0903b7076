#pragma once

#include <optional>
#include <string>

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

// The proxy for a request to `target`, the one rule of both transports: HTTPS_PROXY (or
// https_proxy) for https, HTTP_PROXY (or http_proxy) for http, the upper-case name first;
// none when the variable is unset or empty, or when NO_PROXY (or no_proxy) names the target.
// NO_PROXY is "*" for every target, else a list separated by commas or blanks of host names
// and domains (a name matches itself and every name below it; leading "." or "*." change
// nothing) and IP addresses (matching that address only; names are never resolved), each
// optionally with ":port" to match that port only. Loopback targets are no exception. A proxy
// URL without scheme is plain HTTP; without port it uses 1080. Fails with "unsupported proxy
// scheme %q" or "invalid proxy URL %q".
base::Result<std::optional<Proxy>> proxyFor(const base::URL& target, Env& env);

}  // namespace platform
