/*
 * Checks how URLs are split, refused, resolved against a base and escaped. Parsing keeps enough of
 * the original to write the same text back, and resolving works on two parsed URLs, so a reference
 * has to pass the parser first.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseURL, SplitsParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
    const char* fragment;
    bool userInfo;
  };
  // The path is decoded, "/a%20b" to "/a b", yet toString must return the text as it was given. An
  // "@" counts as user information even with nothing before it, and an IPv6 host keeps its
  // brackets.
  const Case cases[] = {
      {"https://api.example.com/api/v1", "https", "api.example.com", "", "/api/v1", "", "", false},
      {"HTTP://localhost:8080", "HTTP", "localhost", "8080", "", "", "", false},
      {"http://[::1]:9/x", "http", "[::1]", "9", "/x", "", "", false},
      {"https://u:p@h/p", "https", "h", "", "/p", "", "", true},
      {"https://@h/p", "https", "h", "", "/p", "", "", true},
      {"https://h/a%20b?q=1#frag", "https", "h", "", "/a b", "q=1", "frag", false},
      {"/api/v1/jobs/J/retry", "", "", "", "/api/v1/jobs/J/retry", "", "", false},
      {"//other.host/path", "", "other.host", "", "/path", "", "", false},
      {"api.example.com/api/v1", "", "", "", "api.example.com/api/v1", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<base::URL> url = base::parseURL(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(c.scheme, url->scheme);
    EXPECT_EQ(c.host, url->host);
    EXPECT_EQ(c.port, url->port);
    EXPECT_EQ(c.path, url->path);
    EXPECT_EQ(c.query, url->query);
    EXPECT_EQ(c.fragment, url->fragment);
    EXPECT_EQ(c.userInfo, url->hasUserInfo);
    EXPECT_EQ(c.text, url->toString());
  }
}

TEST(ParseURL, RefusesMalformedText) {
  for (const char* bad : {"https://h:abc/p", "https://h/\x01", "https://h/a\nb", "https://h/%zz",
                          "https://h/%4", "https://[::1/p", "https://h h/p", ":no-scheme",
                          "http://a::/", "http://a:b:1/", "1a:b/c", "https://h#%zz"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base::parseURL(bad));
  }
  // A colon without digits is accepted and reads like no port, whereas letters after it are
  // refused above.
  base::Result<base::URL> emptyPort = base::parseURL("https://h:/p");
  ASSERT_TRUE(emptyPort);
  EXPECT_EQ("h", emptyPort->host);
  EXPECT_EQ("", emptyPort->port);
  // A colon in a first segment without a scheme reads as a scheme, which is no error here.
  EXPECT_TRUE(base::parseURL("mailto:x"));
}

TEST(ResolveReference, FollowsReferenceRules) {
  struct Case {
    const char* ref;
    const char* want;
  };
  // A relative path replaces what follows the last slash of the base: "../up" starts from "/a/b/",
  // drops "b" and gives "/a/up". The base's query is not carried over, and a lone query keeps the
  // whole base path.
  const Case cases[] = {
      {"https://other/x", "https://other/x"},
      {"//other:8443/x", "https://other:8443/x"},
      {"/abs/path?q", "https://h:1/abs/path?q"},
      {"rel", "https://h:1/a/b/rel"},
      {"../up", "https://h:1/a/up"},
      {"./here/./there/../x", "https://h:1/a/b/here/x"},
      {"?only=query", "https://h:1/a/b/c?only=query"},
  };
  // The variable may share the namespace's name: before "::" the language looks up only namespaces
  // and types, so base::parseURL still resolves below.
  base::Result<base::URL> base = base::parseURL("https://h:1/a/b/c?orig");
  ASSERT_TRUE(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    base::Result<base::URL> ref = base::parseURL(c.ref);
    ASSERT_TRUE(ref);
    EXPECT_EQ(c.want, base::resolveReference(*base, *ref).toString());
  }
}

TEST(EscapePathSegment, KeepsOnlyTheSafeBytes) {
  EXPECT_EQ("a-._~$&+:=@Z9", base::escapePathSegment("a-._~$&+:=@Z9"));
  EXPECT_EQ("a%20b%25c%3Bd%2C%22%27", base::escapePathSegment("a b%c;d,\"'"));
  // A slash is escaped so that one segment cannot turn into two, and a letter beyond ASCII is
  // escaped byte by byte.
  EXPECT_EQ("%C3%A9%2F%3F%23", base::escapePathSegment("\xC3\xA9/?#"));
}

}  // namespace
