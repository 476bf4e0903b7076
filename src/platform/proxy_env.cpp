#include "platform/proxy_env.h"

#include <charconv>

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

bool bypassed(std::string_view noProxy, const std::string& host) {
  std::string name = base::toLowerASCII(host);
  std::size_t i = 0;
  while (i < noProxy.size()) {
    std::size_t end = noProxy.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = noProxy.size();
    std::string entry = base::toLowerASCII(noProxy.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    if (name.size() > entry.size() && base::hasSuffix(name, entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

}  // namespace

base::Result<std::optional<Proxy>> proxyFor(const base::URL& target, Env& env) {
  bool https = base::equalFold(target.scheme, "https");
  std::string value = https ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                            : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (value.empty()) return std::optional<Proxy>();
  if (bypassed(firstSet(env, "NO_PROXY", "no_proxy"), target.hostname())) {
    return std::optional<Proxy>();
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
    int port = 0;
    auto [end, ec] = std::from_chars(url->port.data(), url->port.data() + url->port.size(), port);
    if (ec != std::errc() || end != url->port.data() + url->port.size() || port < 1 ||
        port > 65535) {
      return base::Error("invalid proxy URL " + base::quoted(value));
    }
    proxy.port = port;
  }
  if (url->hasUserInfo) {
    std::size_t colon = url->userInfo.find(':');
    proxy.user = percentDecoded(url->userInfo.substr(0, colon));
    if (colon != std::string::npos)
      proxy.password = percentDecoded(url->userInfo.substr(colon + 1));
  }
  return std::optional<Proxy>(proxy);
}

}  // namespace platform
