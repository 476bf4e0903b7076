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
      {"https://api.example/v1", {{"http_proxy", "http://proxy.corp:3128"}}, "direct"},
      {"http://api.example/v1", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "direct"},
      {"http://api.example/v1", {{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "q:2"}}, "p:1"},
      {"https://api.example/v1", {{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "q:2"}}, "q:2"},
      // Neither the catch-all variable of other tools nor a proxy in another letter case.
      {"https://api.example/v1", {{"ALL_PROXY", "p:1"}, {"all_proxy", "p:1"}}, "direct"},
      {"https://api.example/v1", {{"Https_Proxy", "p:1"}}, "direct"},
      // The upper-case name first; the lower-case one when the upper is unset or empty.
      {"https://api.example/v1",
       {{"HTTPS_PROXY", "upper:1"}, {"https_proxy", "lower:2"}},
       "upper:1"},
      {"http://api.example/v1", {{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}}, "upper:1"},
      {"https://api.example/v1", {{"HTTPS_PROXY", ""}, {"https_proxy", "p:1"}}, "p:1"},
      // Loopback targets are proxied like any other unless NO_PROXY names them.
      {"http://127.0.0.1:8080/v1", {{"HTTP_PROXY", "http://[::1]:3128"}}, "::1:3128"},
      {"http://localhost/v1", {{"http_proxy", "http://proxy.corp"}}, "proxy.corp:1080"},
      {"https://[::1]:8443/v1", {{"HTTPS_PROXY", "p:1"}}, "p:1"},
      {"https://api.example/v1",
       {{"HTTPS_PROXY", "http://me%40corp:p%3Ass@proxy.corp:3128"}},
       "proxy.corp:3128 me@corp:p:ss"},
      {"https://api.example/v1",
       {{"HTTPS_PROXY", "http://user@proxy.corp:3128"}},
       "proxy.corp:3128 user:"},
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
      // "*" alone or in a list.
      {"https://api.example/v1", "*", "direct"},
      {"https://api.example/v1", "other.example, *", "direct"},
      {"https://api.example/v1", "*.", "proxy:1"},
      // Names and domains, in any letter case, with or without a leading "." or "*.".
      {"https://api.example/v1", "api.example", "direct"},
      {"https://API.Example/v1", "api.example", "direct"},
      {"https://api.example/v1", "API.EXAMPLE", "direct"},
      {"https://eu.api.example/v1", ".api.example", "direct"},
      {"https://eu.api.example/v1", "api.example", "direct"},
      {"https://eu.api.example/v1", "*.api.example", "direct"},
      {"https://api.example/v1", ".api.example", "direct"},
      {"https://api.example/v1", "example", "direct"},
      {"https://badapi.example/v1", "api.example", "proxy:1"},
      {"https://api.example/v1", "eu.api.example", "proxy:1"},
      {"https://api.example.net/v1", "api.example", "proxy:1"},
      {"https://api.example/v1", "other.example, api.example", "direct"},
      {"https://api.example/v1", "other.example api.example", "direct"},
      {"https://api.example/v1", "other.example,\tapi.example", "direct"},
      {"https://api.example/v1", ",,", "proxy:1"},
      // Ports: an entry with a port matches that port only, the scheme's default included.
      {"https://api.example/v1", "api.example:443", "direct"},
      {"https://api.example:443/v1", "api.example:443", "direct"},
      {"https://api.example:8443/v1", "api.example:443", "proxy:1"},
      {"https://api.example:8443/v1", "api.example:8443", "direct"},
      {"https://api.example:8443/v1", "api.example", "direct"},
      {"https://eu.api.example:8443/v1", ".api.example:8443", "direct"},
      {"https://api.example/v1", "api.example:", "proxy:1"},
      {"https://api.example/v1", "api.example:https", "proxy:1"},
      // Addresses match the same address only, however written; names are never resolved.
      {"https://127.0.0.1:8443/v1", "127.0.0.1", "direct"},
      {"https://127.0.0.1:8443/v1", "127.0.0.1:8443", "direct"},
      {"https://127.0.0.1:8443/v1", "127.0.0.1:9443", "proxy:1"},
      {"https://127.0.0.2/v1", "127.0.0.1", "proxy:1"},
      {"https://127.0.0.1/v1", "0.0.1", "proxy:1"},
      {"https://127.0.0.1/v1", "localhost", "proxy:1"},
      {"https://localhost/v1", "127.0.0.1", "proxy:1"},
      {"https://localhost/v1", "localhost", "direct"},
      {"https://10.1.2.3/v1", "10.1.2.3.example", "proxy:1"},
      {"https://10.1.2.3.example/v1", "10.1.2.3", "proxy:1"},
      {"https://[::1]:8443/v1", "[::1]", "direct"},
      {"https://[::1]:8443/v1", "::1", "direct"},
      {"https://[::1]:8443/v1", "[::1]:8443", "direct"},
      {"https://[::1]:8443/v1", "[::1]:443", "proxy:1"},
      {"https://[::1]:8443/v1", "[0:0:0:0:0:0:0:1]", "direct"},
      {"https://[::1]:8443/v1", "::2", "proxy:1"},
      {"https://[2001:db8::a]/v1", "2001:DB8:0::A", "direct"},
      {"https://[::ffff:10.0.0.1]/v1", "::ffff:a00:1", "direct"},
      {"https://[::ffff:10.0.0.1]/v1", "10.0.0.1", "proxy:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " / " + c.noProxy);
    EXPECT_EQ(c.want, choice(c.target, {{"HTTPS_PROXY", "proxy:1"}, {"NO_PROXY", c.noProxy}}));
    EXPECT_EQ(c.want, choice(c.target, {{"HTTPS_PROXY", "proxy:1"}, {"no_proxy", c.noProxy}}));
  }
}

TEST(ProxyFor, ReadsTheUpperCaseNoProxyFirst) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* want;
  };
  const Case cases[] = {
      {{{"NO_PROXY", "api.example"}, {"no_proxy", "other.example"}}, "direct"},
      {{{"NO_PROXY", "other.example"}, {"no_proxy", "api.example"}}, "proxy:1"},
      {{{"NO_PROXY", ""}, {"no_proxy", "api.example"}}, "direct"},
      {{{"No_Proxy", "api.example"}}, "proxy:1"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars = c.vars;
    vars["HTTPS_PROXY"] = "proxy:1";
    EXPECT_EQ(c.want, choice("https://api.example/v1", vars));
  }
}

// "variable host:port", "bypassed", "system", or the error's message.
std::string route(const std::string& target, std::map<std::string, std::string> vars) {
  testsupport::FakeEnv env(std::move(vars));
  base::Result<platform::ProxyRoute> r = platform::proxyRoute(*base::parseURL(target), env);
  if (!r) return r.error().message();
  switch (r->kind) {
    case platform::ProxyRoute::Kind::kVariable:
      return "variable " + r->proxy->address();
    case platform::ProxyRoute::Kind::kBypassed:
      return "bypassed";
    case platform::ProxyRoute::Kind::kSystem:
      return "system";
  }
  return "?";
}

TEST(ProxyRoute, AsksTheSystemOnlyWhenNoVariableNamesAProxyForTheScheme) {
  struct Case {
    const char* target;
    std::map<std::string, std::string> vars;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example/v1", {}, "system"},
      {"https://api.example/v1", {{"HTTPS_PROXY", "p:1"}}, "variable p:1"},
      {"https://api.example/v1", {{"https_proxy", "p:1"}}, "variable p:1"},
      {"https://api.example/v1", {{"HTTPS_PROXY", ""}}, "system"},
      // The other scheme's variable leaves this one to the system.
      {"https://api.example/v1", {{"HTTP_PROXY", "p:1"}}, "system"},
      {"http://api.example/v1", {{"HTTPS_PROXY", "p:1"}}, "system"},
      {"http://api.example/v1", {{"HTTP_PROXY", "p:1"}}, "variable p:1"},
      {"https://api.example/v1", {{"ALL_PROXY", "p:1"}}, "system"},
      // NO_PROXY sends the request direct whether a variable or the system would proxy it.
      {"https://api.example/v1", {{"NO_PROXY", "api.example"}}, "bypassed"},
      {"https://api.example/v1", {{"no_proxy", "*"}}, "bypassed"},
      {"https://api.example/v1", {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example"}}, "bypassed"},
      {"https://api.example/v1", {{"NO_PROXY", "other.example"}}, "system"},
      {"https://api.example/v1",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.example"}},
       "variable p:1"},
      // A proxy that cannot be used is refused, unless NO_PROXY sends the request past it.
      {"https://api.example/v1",
       {{"HTTPS_PROXY", "socks5://p:1"}},
       "unsupported proxy scheme \"socks5\""},
      {"https://api.example/v1", {{"HTTPS_PROXY", "socks5://p:1"}, {"NO_PROXY", "*"}}, "bypassed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + testing::PrintToString(c.vars));
    EXPECT_EQ(c.want, route(c.target, c.vars));
  }
  // The rule of the libcurl transport: what the system would decide goes direct.
  EXPECT_EQ("direct", choice("https://api.example/v1", {}));
}

TEST(SystemProxyEntry, TakesTheEntryForTheSchemeElseTheGeneralOne) {
  struct Case {
    const char* list;
    const char* http;
    const char* https;
  };
  const Case cases[] = {
      {"", "", ""},
      {"proxy.corp:8080", "proxy.corp:8080", "proxy.corp:8080"},
      {"http://proxy.corp:8080", "proxy.corp:8080", "proxy.corp:8080"},
      {"http://proxy.corp:8080/", "proxy.corp:8080", "proxy.corp:8080"},
      {"proxy.corp", "proxy.corp", "proxy.corp"},
      {"first:1;second:2", "first:1", "first:1"},
      {"  first:1   second:2 ", "first:1", "first:1"},
      {"http=web:80;https=secure:443", "web:80", "secure:443"},
      {"HTTPS=secure:443;general:3128", "general:3128", "secure:443"},
      {"general:3128;https=secure:443", "general:3128", "secure:443"},
      {"http=web:80", "web:80", ""},
      {"ftp=files:21;socks=s:1080", "", ""},
      {"https=https://tls:443;general:1", "general:1", "general:1"},
      {"[::1]:3128", "[::1]:3128", "[::1]:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(c.http, platform::systemProxyEntry(c.list, "http"));
    EXPECT_EQ(c.https, platform::systemProxyEntry(c.list, "https"));
  }
}

TEST(SystemBypassMatches, ReadsTheBypassListAsWinHTTPDoes) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"", "service.example", false},
      {"<local>", "intranet", true},
      {"<local>", "service.example", false},
      {"<local>", "::1", false},
      {"service.example", "SERVICE.example", true},
      {"*.example", "api.service.example", true},
      {"*.example", "example", false},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"other.example; *.corp", "files.corp", true},
      {"other.example  api.example", "api.example", true},
      {"http://api.example:8443", "api.example", true},
      {"[::1]:3128", "::1", true},
      {"api.example", "api.example.evil", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(c.direct, platform::systemBypassMatches(c.list, c.host));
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
