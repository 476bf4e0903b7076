#include "base/config.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kBaseMessage =
    "API URL must be an HTTPS base URL without credentials, query or fragment";
constexpr const char* kHTTPSMessage =
    "API URL must use HTTPS (HTTP is allowed only for local testing)";

TEST(ValidateConfig, JudgesKeyThenBaseURL) {
  struct Case {
    const char* key;
    const char* url;
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {"k", "https://api.example.com/api/v1", ""},
      {"k", "HTTPS://API.EXAMPLE.COM/api/v1", ""},
      {"k", "http://localhost:8080", ""},
      {"k", "http://127.0.0.1", ""},
      {"k", "http://[::1]", ""},
      {"k", "http://[::1]:9000/api", ""},
      {"k", "https://h/p?", ""},
      {"k", "https://user:pass@api.example.com", kBaseMessage},
      {"k", "https://@api.example.com", kBaseMessage},
      {"k", "https://api.example.com?x=1", kBaseMessage},
      {"k", "https://api.example.com#top", kBaseMessage},
      {"k", "api.example.com/api/v1", kBaseMessage},
      {"k", "https://api.example.com:port", kBaseMessage},
      {"k", "https://api.example.com/\x7f", kBaseMessage},
      {"k", "", kBaseMessage},
      {"k", "http://api.example.com", kHTTPSMessage},
      {"k", "http://LOCALHOST:8080", kHTTPSMessage},
      {"k", "http://127.0.0.2", kHTTPSMessage},
      {"k", "ftp://api.example.com", kHTTPSMessage},
      {"", "not a url", "set TAGMEND_API_KEY to your organization API key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Config config;
    config.APIKey = c.key;
    config.BaseURL = c.url;
    base::Error err = base::validateConfig(config);
    EXPECT_EQ(c.want, err.message());
  }
}

}  // namespace
