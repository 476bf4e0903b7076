#include "platform/proxy_env.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace {

// "host:port user:password", "direct", or the error's message.
std::string choice(const std::string& target, std::map<std::string, std::string> vars) {
  testsupport::FakeEnv env(std::move(vars));
  base::Result<base::URL> url = base::parseURL(target);
  if (!url) return "bad target";
  base::Result<std::optional<platform::Proxy>> proxy = platform::proxyFor(*url, env);
  if (!proxy) return proxy.error().message();
  if (!*proxy) return "direct";
  const platform::Proxy& p = **proxy;
  std::string text = p.host + ":" + std::to_string(p.port);
  if (!p.user.empty() || !p.password.empty()) text += " " + p.user + ":" + p.password;
  return text;
}

TEST(ProxyFor, TakesTheVariableOfTheTargetsScheme) {
  struct Case {
    const char* target;
    std::map<std::string, std::string> vars;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example/v1", {}, "direct"},
      {"https://api.example/v1", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "proxy.corp:3128"},
      {"https://api.example/v1", {{"https_proxy", "proxy.corp:8080"}}, "proxy.corp:8080"},
      {"https://api.example/v1", {{"HTTP_PROXY", "http://proxy.corp:3128"}}, "direct"},
      {"http://127.0.0.1:8080/v1", {{"HTTP_PROXY", "http://[::1]:3128"}}, "::1:3128"},
      {"http://localhost/v1", {{"http_proxy", "http://proxy.corp"}}, "proxy.corp:1080"},
      {"https://api.example/v1", {{"HTTPS_PROXY", ""}, {"https_proxy", "p:1"}}, "p:1"},
      {"https://api.example/v1",
       {{"HTTPS_PROXY", "http://me%40corp:p%3Ass@proxy.corp:3128"}},
       "proxy.corp:3128 me@corp:p:ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(c.want, choice(c.target, c.vars));
  }
}

TEST(ProxyFor, GoesDirectToHostsNamedByNoProxy) {
  struct Case {
    const char* target;
    const char* noProxy;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example/v1", "*", "direct"},
      {"https://api.example/v1", "api.example", "direct"},
      {"https://API.Example/v1", "api.example", "direct"},
      {"https://eu.api.example/v1", ".api.example", "direct"},
      {"https://eu.api.example/v1", "api.example", "direct"},
      {"https://badapi.example/v1", "api.example", "proxy:1"},
      {"https://api.example/v1", "other.example, api.example", "direct"},
      {"https://api.example/v1", "other.example api.example", "direct"},
      {"https://[::1]:8443/v1", "[::1]", "direct"},
      {"https://api.example/v1", ",,", "proxy:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.noProxy);
    EXPECT_EQ(c.want, choice(c.target, {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", c.noProxy}}));
    EXPECT_EQ(c.want, choice(c.target, {{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", c.noProxy}}));
  }
}

TEST(ProxyFor, RefusesProxiesItCannotUse) {
  EXPECT_EQ("unsupported proxy scheme \"socks5\"",
            choice("https://a.example/", {{"HTTPS_PROXY", "socks5://proxy:1080"}}));
  EXPECT_EQ("unsupported proxy scheme \"https\"",
            choice("https://a.example/", {{"HTTPS_PROXY", "https://proxy:443"}}));
  EXPECT_EQ("invalid proxy URL \"http://proxy:99999\"",
            choice("https://a.example/", {{"HTTPS_PROXY", "http://proxy:99999"}}));
  EXPECT_EQ("invalid proxy URL \"http://\"",
            choice("https://a.example/", {{"HTTPS_PROXY", "http://"}}));
}

}  // namespace
