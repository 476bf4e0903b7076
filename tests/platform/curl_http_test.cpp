#include "platform/curl_http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A sandbox and the libcurl transport, with every exchange given `limit`.
class CurlHttpTest : public ::testing::Test {
 protected:
  base::Result<platform::HttpResponse> send(platform::HttpRequest request,
                                            platform::Duration limit = 30s) {
    if (request.url.empty()) request.url = sandbox.url() + "/t";
    return http.send(request, std::chrono::steady_clock::now() + limit);
  }
  // The whole body, or the reading error's text after "ERROR: ".
  static std::string readAll(platform::HttpBody& body, std::size_t piece = 4096) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
      base::Result<std::size_t> got = body.read(buf.data(), buf.size());
      if (!got) return out + "ERROR: " + got.error().message();
      if (*got == 0) return out;
      out.append(buf.data(), *got);
    }
  }

  testsupport::Sandbox sandbox;
  testsupport::FakeEnv env;
  platform::RealClock clock;
  platform::CurlHttp http{env, clock};
};

TEST_F(CurlHttpTest, SendsOnlyTheGivenHeadersAndTheExactBodyLength) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}});
  std::string body(3000, 'b');  // large enough for libcurl to ask for "100-continue"
  base::Result<platform::HttpResponse> r =
      send({"POST", "", {{"Authorization", "Bearer k"}, {"Content-Type", "text/plain"}}, body});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(202, r->status);
  EXPECT_EQ("{}", readAll(*r->body));

  json sent = sandbox.requests().at(0);
  EXPECT_EQ("POST", sent["method"]);
  EXPECT_EQ(3000, sent["body_size"]);
  json headers = sent["headers"];
  EXPECT_EQ("Bearer k", headers.value("authorization", ""));
  EXPECT_EQ("text/plain", headers.value("content-type", ""));
  EXPECT_EQ("3000", headers.value("content-length", ""));
  EXPECT_EQ("gzip", headers.value("accept-encoding", ""));
  EXPECT_FALSE(headers.contains("accept"));
  EXPECT_FALSE(headers.contains("expect"));
  EXPECT_FALSE(headers.contains("user-agent"));
  EXPECT_FALSE(headers.contains("transfer-encoding"));
}

TEST_F(CurlHttpTest, SendsAPostWithoutBodyAsEmptyAndUntyped) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}});
  ASSERT_TRUE(send({"POST", "", {}, std::nullopt}));
  json headers = sandbox.requests().at(0)["headers"];
  EXPECT_EQ("0", headers.value("content-length", ""));
  EXPECT_FALSE(headers.contains("content-type"));
}

TEST_F(CurlHttpTest, DecodesGzipAndDropsTheEncodedLength) {
  std::string text(200000, 'z');
  sandbox.script({{"path", "/t"}, {"body", text}, {"gzip", true}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("gzip", r->header("content-encoding"));
  EXPECT_FALSE(r->contentLength);
  EXPECT_EQ(text, readAll(*r->body));

  sandbox.script({{"path", "/t"}, {"body", text}});
  r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::optional<std::int64_t>(200000), r->contentLength);
  EXPECT_EQ(text, readAll(*r->body, 1));  // byte by byte through the bounded buffer
}

TEST_F(CurlHttpTest, ReturnsRedirectsWithoutFollowingThem) {
  sandbox.script({{"path", "/t"}, {"status", 302}, {"headers", {{"Location", "/elsewhere"}}}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(302, r->status);
  EXPECT_EQ("/elsewhere", r->header("location"));
  EXPECT_EQ(1u, sandbox.requests().size());
}

TEST_F(CurlHttpTest, StreamsALargeChunkedBody) {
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

TEST_F(CurlHttpTest, FailsABodyReadAtTheDeadline) {
  sandbox.script({{"path", "/t"}, {"body", "late"}, {"stall_ms", 5000}});
  auto start = std::chrono::steady_clock::now();
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt}, 700ms);
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(0u, text.rfind("ERROR: ", 0)) << text;
  EXPECT_NE(std::string::npos, text.find("timed out")) << text;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);
}

TEST_F(CurlHttpTest, ReportsACutBodyAfterItsBytes) {
  sandbox.script({{"path", "/t"}, {"body_bytes", 1000}, {"close_after", 10}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body);
  EXPECT_EQ(0u, text.rfind("xxxxxxxxxxERROR: ", 0)) << text;
}

TEST_F(CurlHttpTest, FailsWithLibcurlsTextWhenNothingListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  ::close(fd);  // the port is free and nobody listens on it
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/t";
  base::Result<platform::HttpResponse> r = send({"GET", url, {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_NE(std::string::npos, r.error().message().find("127.0.0.1")) << r.error().message();
}

TEST_F(CurlHttpTest, RefusesSchemesOtherThanHTTPAndHTTPS) {
  base::Result<platform::HttpResponse> r = send({"GET", "file:///etc/hostname", {}, std::nullopt});
  EXPECT_FALSE(r);
}

TEST_F(CurlHttpTest, FailsAtOnceWhenTheDeadlineHasPassed) {
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt}, -1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(sandbox.requests().empty());
}

}  // namespace
