#include "base/config.h"

#include "base/strings.h"
#include "base/url.h"

namespace base {

bool isLoopbackHost(const std::string& hostname) {
  return hostname == "localhost" || hostname == "127.0.0.1" || hostname == "::1";
}

Error validateConfig(const Config& config) {
  if (config.APIKey.empty()) return Error("set TAGMEND_API_KEY to your organization API key");
  Result<URL> url = parseURL(config.BaseURL);
  if (!url || url->host.empty() || url->hasUserInfo || !url->query.empty() ||
      !url->fragment.empty()) {
    return Error("API URL must be an HTTPS base URL without credentials, query or fragment");
  }
  std::string scheme = toLowerASCII(url->scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && isLoopbackHost(url->hostname())) return {};
  return Error("API URL must use HTTPS (HTTP is allowed only for local testing)");
}

}  // namespace base
