/*
 * Sends real requests through the WinHTTP transport to a local sandbox server and checks both ends
 * of the exchange. A test scripts the sandbox's reply, calls the fixture's send helper, then
 * compares the status, headers and streamed body with the script, and the sandbox's request log
 * with what was asked for. The deadline passed to send also bounds later reads of the body, so a
 * failure can surface in either place. The proxy tests set their variables after the transport was
 * built, which means the environment has to be consulted when a request is sent.
 */
#include <gtest/gtest.h>
#include <winsock2.h>

#include "platform/winhttp_http.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A sandbox and the WinHTTP transport, with every exchange given `limit`.
class WinHttpTest : public ::testing::Test {
 protected:
  // An empty URL becomes the sandbox's "/t", which is why most scripts here answer that path. The
  // limit turns into an absolute deadline on the steady clock; a negative limit gives one that has
  // already passed.
  base::Result<platform::HttpResponse> send(platform::HttpRequest request,
                                            platform::Duration limit = 30s) {
    if (request.url.empty()) request.url = sandbox.url() + "/t";
    return http.send(request, std::chrono::steady_clock::now() + limit);
  }
  // The whole body, or the reading error's text after "ERROR: ".
  static std::string readAll(platform::HttpBody& body, std::size_t piece = 4096) {
    std::string out;
    std::vector<char> buf(piece);
    // Ends on a read of 0 bytes or on an error. Bytes received before an error stay in front of
    // its text, so a test can check both in one string.
    for (;;) {
      base::Result<std::size_t> got = body.read(buf.data(), buf.size());
      if (!got) return out + "ERROR: " + got.error().message();
      if (*got == 0) return out;
      out.append(buf.data(), *got);
    }
  }

  // Members are built in this order and destroyed in reverse, so env and clock exist before http
  // is given them and outlive it.
  testsupport::Sandbox sandbox;
  testsupport::FakeEnv env;
  platform::RealClock clock;
  platform::WinHttp http{env, clock};
};

// A loopback port on which nothing listens.
int freePort() {
  // Winsock has to be started before the first socket call. The address keeps port 0, which makes
  // bind pick an unused port; getsockname reads that port back, and closing the socket leaves it
  // without a listener.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bind(s, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closesocket(s);
  // The port is stored in network byte order and must be swapped before it is put in a URL.
  return ntohs(addr.sin_port);
}

TEST_F(WinHttpTest, SendsOnlyTheGivenHeadersAndTheExactBodyLength) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}});
  std::string body(3000, 'b');
  base::Result<platform::HttpResponse> r =
      send({"POST", "", {{"Authorization", "Bearer k"}, {"Content-Type", "text/plain"}}, body});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(202, r->status);
  EXPECT_EQ("{}", readAll(*r->body));

  json sent = sandbox.requests().at(0);
  EXPECT_EQ("POST", sent["method"]);
  EXPECT_EQ("/t", sent["target"]);
  EXPECT_EQ(3000, sent["body_size"]);
  json headers = sent["headers"];
  EXPECT_EQ("Bearer k", headers.value("authorization", ""));
  EXPECT_EQ("text/plain", headers.value("content-type", ""));
  EXPECT_EQ("3000", headers.value("content-length", ""));
  EXPECT_EQ("gzip", headers.value("accept-encoding", ""));
  // None of these was asked for, so finding one would mean the transport had added it by itself.
  EXPECT_FALSE(headers.contains("accept"));
  EXPECT_FALSE(headers.contains("user-agent"));
  EXPECT_FALSE(headers.contains("cookie"));
  EXPECT_FALSE(headers.contains("transfer-encoding"));
}

TEST_F(WinHttpTest, SendsAPostWithoutBodyAsEmptyAndUntyped) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}});
  ASSERT_TRUE(send({"POST", "", {}, std::nullopt}));
  json sent = sandbox.requests().at(0);
  // The length must be stated as 0, not left out, although the request has no body.
  EXPECT_EQ("0", sent["headers"].value("content-length", ""));
  EXPECT_EQ(0, sent["body_size"]);
  EXPECT_FALSE(sent["headers"].contains("content-type"));
}

TEST_F(WinHttpTest, SendsTheEscapedPathAndQueryAsGiven) {
  sandbox.script({{"path", "/a%2Fb%20c"}, {"body", "ok"}});
  // %2F must not turn into a slash nor %41 into "A", since either would change what the server
  // sees. The fragment "#frag" is not part of the target.
  base::Result<platform::HttpResponse> r =
      send({"GET", sandbox.url() + "/a%2Fb%20c?x=%41#frag", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("/a%2Fb%20c?x=%41", sandbox.requests().at(0)["target"]);
}

TEST_F(WinHttpTest, DecodesGzipAndDropsTheEncodedLength) {
  std::string text(200000, 'z');
  sandbox.script({{"path", "/t"}, {"body", text}, {"gzip", true}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("gzip", r->header("content-encoding"));
  // The declared length counts compressed bytes, so it would mislead a caller who reads the
  // decoded 200000; it is reported as unknown.
  EXPECT_FALSE(r->contentLength);
  // Pieces of 7 bytes take at least 28572 reads for 200000 bytes, so decoded data must carry over
  // correctly from one small read to the next.
  EXPECT_EQ(text, readAll(*r->body, 7));

  sandbox.script({{"path", "/t"}, {"body", text}});
  r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::optional<std::int64_t>(200000), r->contentLength);
  EXPECT_EQ(text, readAll(*r->body, 1));
}

TEST_F(WinHttpTest, ReturnsRedirectsWithoutFollowingThem) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // Clears the log of the previous status, so that the count of 1 below proves no second request
    // went to "/elsewhere".
    sandbox.reset();
    sandbox.script({{"path", "/t"}, {"status", status}, {"headers", {{"Location", "/elsewhere"}}}});
    base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(status, r->status);
    EXPECT_EQ("/elsewhere", r->header("location"));
    EXPECT_EQ(1u, sandbox.requests().size());
  }
}

TEST_F(WinHttpTest, StreamsALargeChunkedBody) {
  // 40 MiB, or 41943040 bytes: at least 640 reads with the 64 KiB buffer. The bytes are checked as
  // they arrive and not collected.
  const std::uint64_t size = 40u << 20;
  sandbox.script({{"path", "/t"}, {"body_bytes", size}, {"chunked", true}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->contentLength);
  std::uint64_t total = 0;
  bool allX = true;
  char buf[65536];
  for (;;) {
    base::Result<std::size_t> got = r->body->read(buf, sizeof buf);
    ASSERT_TRUE(got) << got.error().message();
    if (*got == 0) break;
    allX = allX && std::all_of(buf, buf + *got, [](char c) { return c == 'x'; });
    total += *got;
  }
  EXPECT_EQ(size, total);
  EXPECT_TRUE(allX);
}

TEST_F(WinHttpTest, FailsABodyReadAtTheDeadline) {
  sandbox.script({{"path", "/t"}, {"body", "late"}, {"stall_ms", 5000}});
  // The stall of 5000 ms outlasts the limit of 700 ms, yet send itself succeeds: the reply's head
  // arrives in time and the wait falls into the body read.
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt}, 700ms);
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body);
  // A search for the text at position 0 alone is a test for a prefix; the elapsed time that
  // follows varies.
  EXPECT_EQ(0u, text.rfind("ERROR: Operation timed out after ", 0)) << text;
}

TEST_F(WinHttpTest, ReportsACutBodyAfterItsBytes) {
  // Of 1000 bytes 10 are sent before the connection closes, so ten "x" must come out ahead of the
  // error.
  sandbox.script({{"path", "/t"}, {"body_bytes", 1000}, {"close_after", 10}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body);
  EXPECT_EQ(0u, text.rfind("xxxxxxxxxxERROR: ", 0)) << text;
}

TEST_F(WinHttpTest, FailsWithItsOwnTextWhenNothingListens) {
  int port = freePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/t";
  base::Result<platform::HttpResponse> r = send({"GET", url, {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ("failed to connect to 127.0.0.1 port " + std::to_string(port) + ": connection refused",
            r.error().message());
}

TEST_F(WinHttpTest, RefusesSchemesOtherThanHTTPAndHTTPS) {
  base::Result<platform::HttpResponse> r = send({"GET", "file:///C:/a.txt", {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ("unsupported protocol \"file\"", r.error().message());
}

TEST_F(WinHttpTest, FailsAtOnceWhenTheDeadlineHasPassed) {
  // The deadline lies one second in the past. The empty request log shows that it is checked
  // before anything is sent.
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt}, -1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(0u, r.error().message().rfind("Operation timed out after ", 0));
  EXPECT_TRUE(sandbox.requests().empty());
}

TEST_F(WinHttpTest, SendsPlainHTTPThroughTheProxyOfTheEnvironment) {
  // The sandbox stands in for the proxy: it receives the request in absolute form.
  env.set("HTTP_PROXY", sandbox.url());
  // Names under ".invalid" never resolve, so a reply to this request can have come through the
  // proxy alone.
  sandbox.script({{"path", "/t"}, {"body", "via proxy"}});
  base::Result<platform::HttpResponse> r =
      send({"GET", "http://service.invalid/t", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  json sent = sandbox.requests().at(0);
  EXPECT_EQ("GET", sent["method"]);
  EXPECT_EQ("service.invalid", sent["headers"].value("host", ""));
}

TEST_F(WinHttpTest, GoesDirectForHostsNamedByNoProxy) {
  // Nothing listens at this proxy, so using it would fail the request. The matching NO_PROXY entry
  // follows a comma and a space, which must not spoil the match.
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(freePort()));
  env.set("NO_PROXY", "example.test, 127.0.0.1");
  sandbox.script({{"path", "/t"}, {"body", "direct"}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("direct", readAll(*r->body));
}

TEST_F(WinHttpTest, RefusesAProxyItCannotUse) {
  // The scheme is refused by name; a connection attempt would give a different error.
  env.set("HTTPS_PROXY", "socks5://127.0.0.1:1080");
  base::Result<platform::HttpResponse> r =
      send({"GET", "https://service.invalid/t", {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ("unsupported proxy scheme \"socks5\"", r.error().message());
}

}  // namespace
