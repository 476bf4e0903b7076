/*
 * Decides whether a configuration may be used: validateConfig looks at the key first, then at the
 * URL's shape, then at its transport through isSecureOrLoopback, and reports the first failure.
 */
#include "base/config.h"

#include "base/strings.h"
#include "base/url.h"

namespace base {

bool isSecureOrLoopback(const URL& url) {
  std::string scheme = toLowerASCII(url.scheme);
  if (scheme == "https") return true;
  const std::string host = url.hostname();
  return scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "::1");
}

Error validateConfig(const Config& config) {
  if (config.APIKey.empty()) {
    return Error(std::string("set ") + kAPIKeyVariable + " to your organization API key");
  }
  Result<URL> url = parseURL(config.BaseURL);
  // The failed parse must be tested first: url then holds an Error, and reading its host would
  // throw.
  if (!url || url->host.empty() || url->hasUserInfo || !url->query.empty() ||
      !url->fragment.empty()) {
    return Error("API URL must be an HTTPS base URL without credentials, query or fragment");
  }
  if (isSecureOrLoopback(*url)) return {};
  return Error("API URL must use HTTPS (HTTP is allowed only for local testing)");
}

}  // namespace base
