// URLs: parsing, writing back and resolving never crash; what parses writes back to a text
// that parses to the same parts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/config.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<base::URL> url = base::parseURL(text);
  base::Config config;
  config.APIKey = "k";
  config.BaseURL = std::string(text);
  (void)base::validateConfig(config);
  if (!url) return 0;
  base::Result<base::URL> again = base::parseURL(url->toString());
  if (!again || again->host != url->host || again->path != url->path ||
      again->query != url->query) {
    __builtin_trap();
  }
  base::Result<base::URL> root = base::parseURL("https://service.test/a/b?q");
  (void)base::resolveReference(*root, *url).toString();
  (void)base::escapePathSegment(text);
  return 0;
}
