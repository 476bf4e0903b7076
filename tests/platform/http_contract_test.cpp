// What every HTTP transport promises, run against the host system's one (libcurl on Linux,
// WinHTTP on Windows) and a sandbox of the service.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/version.h"
#include "platform/reply_body.h"
#include "platform/system_http.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The number of distinct connections the recorded requests came on.
std::size_t connectionCount(const json& requests) {
  std::set<std::string> seen;
  for (const json& request : requests) seen.insert(request.at("connection").get<std::string>());
  return seen.size();
}

// True when the Windows program runs under Wine, whose WinHTTP differs in a few points.
bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The address of a sandbox that was started and stopped again: nothing listens there.
std::string deadAddress() {
  testsupport::Sandbox gone;
  return gone.url();
}

// A variable of the process environment, which no transport may read itself, set for the
// life of the object.
class ProcessVariable {
 public:
  ProcessVariable(const char* name, const std::string& value) : name_(name) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
  }
  ~ProcessVariable() {
#ifdef _WIN32
    _putenv_s(name_, "");
#else
    unsetenv(name_);
#endif
  }
  ProcessVariable(const ProcessVariable&) = delete;
  ProcessVariable& operator=(const ProcessVariable&) = delete;

 private:
  const char* name_;
};

// A sandbox and the system's transport, with every exchange given `limit`.
class HttpContract : public ::testing::Test {
 protected:
  explicit HttpContract(std::vector<std::string> sandboxArgs = {}) : sandbox(sandboxArgs) {}

  // One exchange that must end within `limit`, as a context's deadline ends it.
  base::Result<platform::HttpResponse> send(platform::HttpRequest request,
                                            platform::Duration limit = 30s) {
    return send(std::move(request), platform::ExchangeLimits{30s, clock.now() + limit});
  }
  base::Result<platform::HttpResponse> send(platform::HttpRequest request,
                                            const platform::ExchangeLimits& limits) {
    if (request.url.empty()) request.url = sandbox.url() + "/t";
    return http.send(request, limits);
  }
  // The whole body of a GET of `path`, or the failure's text after "ERROR: ".
  std::string get(const std::string& path) {
    base::Result<platform::HttpResponse> r = send({"GET", sandbox.url() + path, {}, std::nullopt});
    if (!r) return "ERROR: " + r.error().message();
    return readAll(*r->body);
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
  platform::SystemHttp http{env, clock};
};

// A body given in pieces of at most 700 bytes, that fails with `failure` once `failAt` bytes
// were read.
class PiecesSource : public platform::BodySource {
 public:
  explicit PiecesSource(std::string text, std::size_t failAt = std::string::npos,
                        std::string failure = "")
      : text_(std::move(text)), failAt_(failAt), failure_(std::move(failure)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(text_.size()); }
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ >= failAt_) return base::Error(failure_);
    std::size_t take = std::min({n, std::size_t{700}, text_.size() - pos_, failAt_ - pos_});
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t failAt_;
  std::string failure_;
};

std::string letters(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i * 7 % 26);
  return text;
}

TEST_F(HttpContract, SendsABodySourceWithItsDeclaredLength) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}});
  const std::string body = letters(200000);
  PiecesSource source(body);
  platform::HttpRequest request{"POST", "", {{"Content-Type", "text/plain"}}, std::nullopt};
  request.bodySource = &source;
  base::Result<platform::HttpResponse> r = send(request);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(202, r->status);
  EXPECT_EQ("{}", readAll(*r->body));
  json sent = sandbox.requests().at(0);
  EXPECT_EQ(200000, sent["body_size"]);
  EXPECT_EQ("200000", sent["headers"].value("content-length", ""));
  EXPECT_EQ(body.substr(0, 64 * 1024), sent["body"]);
}

// The server never sees the whole request, and the failure is the source's own.
TEST_F(HttpContract, AFailingBodySourceEndsTheRequestWithItsOwnMessage) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}, {"times", 0}});
  for (std::size_t failAt : {std::size_t{0}, std::size_t{150000}, std::size_t{199999}}) {
    SCOPED_TRACE(failAt);
    PiecesSource source(letters(200000), failAt, "PDF shrank during upload");
    platform::HttpRequest request{"POST", "", {{"Content-Type", "text/plain"}}, std::nullopt};
    request.bodySource = &source;
    bool sent = true;
    request.sent = &sent;
    base::Result<platform::HttpResponse> r = send(request);
    ASSERT_FALSE(r);
    EXPECT_EQ("PDF shrank during upload", r.error().message());
    EXPECT_FALSE(sent);
  }
  EXPECT_EQ(json::array(), sandbox.requests());
  EXPECT_EQ("{}", get("/t"));
}

TEST_F(HttpContract, SendsTheGivenHeadersTheUserAgentAndTheExactBodyLength) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}});
  std::string body(3000, 'b');  // large enough for a client to ask for "100-continue"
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
  EXPECT_EQ(std::string("tagmend/") + base::kVersion, headers.value("user-agent", ""));
  for (const char* absent : {"accept", "expect", "cookie", "transfer-encoding"}) {
    EXPECT_FALSE(headers.contains(absent)) << absent;
  }
}

TEST_F(HttpContract, SendsAPostWithoutBodyAsEmptyAndUntyped) {
  sandbox.script({{"path", "/t"}, {"status", 202}, {"body", "{}"}});
  ASSERT_TRUE(send({"POST", "", {}, std::nullopt}));
  json sent = sandbox.requests().at(0);
  EXPECT_EQ("0", sent["headers"].value("content-length", ""));
  EXPECT_EQ(0, sent["body_size"]);
  EXPECT_FALSE(sent["headers"].contains("content-type"));
}

TEST_F(HttpContract, SendsTheEscapedPathAndQueryAsGiven) {
  sandbox.script({{"path", "/a%2Fb%20c"}, {"body", "ok"}});
  base::Result<platform::HttpResponse> r =
      send({"GET", sandbox.url() + "/a%2Fb%20c?x=%41#frag", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("/a%2Fb%20c?x=%41", sandbox.requests().at(0)["target"]);
}

TEST_F(HttpContract, DecodesGzipAndDropsTheEncodedLength) {
  std::string text(200000, 'z');
  sandbox.script({{"path", "/t"}, {"body", text}, {"gzip", true}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("gzip", r->header("content-encoding"));
  EXPECT_FALSE(r->contentLength);
  EXPECT_EQ(text, readAll(*r->body, 7));

  sandbox.script({{"path", "/t"}, {"body", text}});
  r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::optional<std::int64_t>(200000), r->contentLength);
  EXPECT_EQ(text, readAll(*r->body, 1));  // byte by byte through the bounded buffer
}

// A body without declared length ends with its connection; the next exchange takes another.
TEST_F(HttpContract, ReadsABodyThatEndsWithItsConnection) {
  const std::string text = letters(150000);
  sandbox.script({{"path", "/t"}, {"body", text}, {"close_delimited", true}});
  sandbox.script({{"path", "/t"}, {"body", text}, {"close_delimited", true}, {"gzip", true}});
  sandbox.script({{"path", "/t"}, {"body", "next"}});
  EXPECT_EQ(text, get("/t"));
  EXPECT_EQ(text, get("/t"));
  EXPECT_EQ("next", get("/t"));
}

// A compressed body that ends before its compressed stream does fails its read after the bytes
// it had, whatever its framing says: the gzip trailer is part of the stream.
TEST_F(HttpContract, FailsACompressedBodyCutBeforeItsEnd) {
  const std::string text = letters(300000);
  struct Case {
    const char* name;
    json script;
    bool whole;  // every byte of the content arrived before the failure
  };
  const Case cases[] = {
      {"without length, cut", {{"close_delimited", true}, {"close_after", 100}}, false},
      {"without length, without its trailer", {{"close_delimited", true}, {"cut_last", 8}}, true},
      {"without length, half its trailer", {{"close_delimited", true}, {"cut_last", 4}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json script = c.script;
    script["path"] = "/t";
    script["body"] = text;
    script["gzip"] = true;
    sandbox.script(script);
    std::string got = get("/t");
    std::size_t failure = got.find("ERROR: ");
    ASSERT_NE(std::string::npos, failure) << got.substr(0, 100);
    EXPECT_EQ(std::string("ERROR: ") + platform::kEncodingCut, got.substr(failure));
    EXPECT_EQ(text.substr(0, failure), got.substr(0, failure));
    EXPECT_EQ(c.whole, failure == text.size());
  }
  sandbox.script({{"path", "/t"}, {"body", "next"}, {"gzip", true}});
  EXPECT_EQ("next", get("/t"));
}

TEST_F(HttpContract, RefusesAContentEncodingItCannotDecode) {
  sandbox.script({{"path", "/t"}, {"body", "packed"}, {"headers", {{"Content-Encoding", "br"}}}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ("unsupported content encoding \"br\"", r.error().message());
}

// The wait limit bounds each wait for the other side, not a transfer: a body that keeps moving
// outlives it, one that stops fails after it, and a deadline ends even a moving one. The limits
// are seconds and the pauses a tenth of one, so that a busy machine, which makes every pause
// longer, never makes one as long as a limit.
TEST_F(HttpContract, ABodyThatKeepsMovingOutlivesTheWaitLimit) {
  const std::size_t size = 40 * 64 * 1024;
  sandbox.script({{"path", "/t"}, {"body_bytes", size}, {"pace_ms", 100}});
  auto start = clock.now();
  base::Result<platform::HttpResponse> r =
      send({"GET", "", {}, std::nullopt}, platform::ExchangeLimits{3s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::string(size, 'x'), readAll(*r->body, 64 * 1024));
  // Forty pauses of 100 ms: the transfer took longer than the limit.
  EXPECT_GE(clock.now() - start, 4s);
}

TEST_F(HttpContract, ABodyThatStopsFailsAfterTheWaitLimit) {
  sandbox.script({{"path", "/t"}, {"body_bytes", 1000}, {"stall_ms", 60000}});
  base::Result<platform::HttpResponse> r =
      send({"GET", "", {}, std::nullopt}, platform::ExchangeLimits{3s});
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body);
  EXPECT_EQ(0u, text.rfind("ERROR: Operation timed out after ", 0)) << text;
  EXPECT_NE(std::string::npos, text.find(" milliseconds with 0 bytes received")) << text;
}

TEST_F(HttpContract, ADeadlineEndsEvenAMovingTransfer) {
  // Eighty pauses of 100 ms: the body cannot end before the deadline.
  sandbox.script({{"path", "/t"}, {"body_bytes", 80 * 64 * 1024}, {"pace_ms", 100}});
  base::Result<platform::HttpResponse> r =
      send({"GET", "", {}, std::nullopt}, platform::ExchangeLimits{30s, clock.now() + 3s});
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body, 64 * 1024);
  std::size_t failure = text.find("ERROR: Operation timed out after ");
  ASSERT_NE(std::string::npos, failure) << text.size();
  EXPECT_LT(failure, std::size_t{80 * 64 * 1024});
}

// The system holds what was written of an upload in the connection's buffers, megabytes of it
// on the loopback: it leaves them after the last write. The libcurl transport sees them leave;
// WinHTTP does not, so the reading here is paced fast enough (64 KiB every 40 ms) to empty the
// buffers well within the limit, while the whole upload takes longer.
TEST_F(HttpContract, AnUploadThatKeepsMovingOutlivesTheWaitLimit) {
  sandbox.script({{"method", "POST"},
                  {"path", "/t"},
                  {"read_pace_ms", 40},
                  {"status", 202},
                  {"body", "taken"}});
  const std::string body = letters(8u << 20);
  PiecesSource source(body);
  platform::HttpRequest request{"POST", "", {{"Content-Type", "text/plain"}}, std::nullopt};
  request.bodySource = &source;
  auto start = clock.now();
  base::Result<platform::HttpResponse> r = send(request, platform::ExchangeLimits{3s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("taken", readAll(*r->body));
  // 128 pauses of 40 ms: the upload took longer than the limit.
  EXPECT_GE(clock.now() - start, 5s);
  EXPECT_EQ(body.size(), sandbox.requests().at(0)["body_size"]);
}

TEST_F(HttpContract, AnUploadThatStopsFailsAfterTheWaitLimit) {
  sandbox.script({{"method", "POST"},
                  {"path", "/t"},
                  {"read_stall_ms", 60000},
                  {"status", 202},
                  {"body", "taken"}});
  // More than the connection's buffers on both sides hold.
  PiecesSource source(letters(32u << 20));
  platform::HttpRequest request{"POST", "", {{"Content-Type", "text/plain"}}, std::nullopt};
  request.bodySource = &source;
  bool sent = true;
  request.sent = &sent;
  base::Result<platform::HttpResponse> r = send(request, platform::ExchangeLimits{700ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(0u, r.error().message().rfind("Operation timed out after ", 0)) << r.error().message();
  EXPECT_FALSE(sent);
}

TEST_F(HttpContract, ReturnsRedirectsWithoutFollowingThem) {
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    sandbox.reset();
    sandbox.script({{"path", "/t"}, {"status", status}, {"headers", {{"Location", "/elsewhere"}}}});
    base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(status, r->status);
    EXPECT_EQ("/elsewhere", r->header("location"));
    EXPECT_EQ(1u, sandbox.requests().size());
  }
}

TEST_F(HttpContract, StreamsALargeChunkedBody) {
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

TEST_F(HttpContract, FailsABodyReadAtTheDeadline) {
  sandbox.script({{"path", "/t"}, {"body", "late"}, {"stall_ms", 60000}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt}, 3s);
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body);
  EXPECT_EQ(0u, text.rfind("ERROR: Operation timed out after ", 0)) << text;
}

TEST_F(HttpContract, FailsAtOnceWhenTheDeadlineHasPassed) {
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt}, -1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(0u, r.error().message().rfind("Operation timed out after ", 0)) << r.error().message();
  EXPECT_TRUE(sandbox.requests().empty());
}

TEST_F(HttpContract, ReportsACutBodyAfterItsBytes) {
  sandbox.script({{"path", "/t"}, {"body_bytes", 1000}, {"close_after", 10}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  std::string text = readAll(*r->body);
  EXPECT_EQ(0u, text.rfind("xxxxxxxxxxERROR: ", 0)) << text;
}

// libcurl sees the missing last chunk itself. Wine's WinHTTP reports a chunked body cut short as
// ended; the Windows transport tells the two apart by the state of the connection, read from
// the system's table of TCP connections, which it reads again with room to spare when the
// table grows between two calls (as it does on a busy machine). Only a system that gives no
// table at all would leave the cut unseen here; the download's %%EOF rule then still refuses
// the artifact.
TEST_F(HttpContract, FailsAChunkedBodyCutBeforeItsLastChunk) {
  struct Case {
    const char* name;
    int cutAt;
  };
  const Case cases[] = {{"cut mid-way", 65536}, {"cut at 0 bytes", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.script(
        {{"path", "/t"}, {"body_bytes", 3000000}, {"chunked", true}, {"close_after", c.cutAt}});
    base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
    ASSERT_TRUE(r) << r.error().message();
    std::string text = readAll(*r->body);
    ASSERT_LE(std::size_t(c.cutAt), text.size());
    EXPECT_EQ(std::string(c.cutAt, 'x'), text.substr(0, c.cutAt));
    EXPECT_EQ("ERROR: transfer closed with outstanding read data remaining", text.substr(c.cutAt));
  }
  // The connection it came on is not taken for the next exchange.
  sandbox.script({{"path", "/t"}, {"body", "next"}, {"chunked", true}});
  EXPECT_EQ("next", get("/t"));
}

TEST_F(HttpContract, NamesTheAddressWhenNothingListens) {
  std::string address = deadAddress();
  std::string port = address.substr(address.rfind(':') + 1);
  base::Result<platform::HttpResponse> r = send({"GET", address + "/t", {}, std::nullopt});
  ASSERT_FALSE(r);
#ifdef _WIN32
  EXPECT_EQ("failed to connect to 127.0.0.1 port " + port + ": connection refused",
            r.error().message());
#else
  EXPECT_NE(std::string::npos, r.error().message().find("127.0.0.1 port " + port))
      << r.error().message();
#endif
}

TEST_F(HttpContract, RefusesSchemesOtherThanHTTPAndHTTPS) {
  for (const char* url : {"file:///C:/a.txt", "ftp://127.0.0.1/a.txt"}) {
    SCOPED_TRACE(url);
    base::Result<platform::HttpResponse> r = send({"GET", url, {}, std::nullopt});
    EXPECT_FALSE(r);
  }
#ifdef _WIN32
  EXPECT_EQ("unsupported protocol \"file\"",
            send({"GET", "file:///C:/a.txt", {}, std::nullopt}).error().message());
#endif
}

TEST_F(HttpContract, SendsPlainHTTPThroughTheProxyOfTheEnvironment) {
  // The sandbox stands in for the proxy: it receives the request in absolute form.
  env.set("HTTP_PROXY", sandbox.url());
  sandbox.script({{"path", "/t"}, {"body", "via proxy"}});
  base::Result<platform::HttpResponse> r =
      send({"GET", "http://service.invalid/t", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  json sent = sandbox.requests().at(0);
  EXPECT_EQ("GET", sent["method"]);
  EXPECT_EQ("service.invalid", sent["headers"].value("host", ""));
}

TEST_F(HttpContract, FailsAnExchangeThatTheProxyAnswersWith407) {
  // The sandbox stands in for a proxy that wants a sign-in this request cannot give, however
  // often it is asked.
  for (const char* scheme : {"Basic realm=\"corp\"", "NTLM", "Negotiate"}) {
    SCOPED_TRACE(scheme);
    sandbox.reset();
    env.set("HTTP_PROXY", sandbox.url());
    sandbox.script({{"path", "/t"},
                    {"times", 0},
                    {"status", 407},
                    {"headers", {{"Proxy-Authenticate", scheme}}},
                    {"body", "<html>sign in</html>"}});
    base::Result<platform::HttpResponse> r =
        send({"GET", "http://service.invalid/t", {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ("proxy authentication required by " + sandbox.url().substr(7), r.error().message());
  }
  // Without a proxy, a 407 is the server's reply like any other.
  env.set("HTTP_PROXY", "");
  sandbox.reset();
  sandbox.script({{"path", "/t"}, {"status", 407}, {"body", "odd"}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(407, r->status);
}

TEST_F(HttpContract, GoesDirectForHostsNamedByNoProxy) {
  env.set("HTTP_PROXY", deadAddress());
  env.set("NO_PROXY", "example.test, 127.0.0.1");
  sandbox.script({{"path", "/t"}, {"body", "direct"}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("direct", readAll(*r->body));
}

TEST_F(HttpContract, RefusesAProxyItCannotUse) {
  env.set("HTTPS_PROXY", "socks5://127.0.0.1:1080");
  base::Result<platform::HttpResponse> r =
      send({"GET", "https://service.invalid/t", {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ("unsupported proxy scheme \"socks5\"", r.error().message());
}

TEST_F(HttpContract, TakesProxiesFromItsEnvironmentOnly) {
  // The process environment names a proxy where nothing listens, and one for all hosts; the
  // transport's environment names none.
  std::string dead = deadAddress();
  ProcessVariable upper("HTTP_PROXY", dead), lower("http_proxy", dead), all("ALL_PROXY", dead);
  sandbox.script({{"path", "/t"}, {"body", "direct"}});
  EXPECT_EQ("direct", get("/t"));

  // The transport's environment names a proxy; the process's NO_PROXY does not bypass it.
  ProcessVariable noProxy("NO_PROXY", "service.invalid"), noProxyLower("no_proxy", "*");
  env.set("HTTP_PROXY", sandbox.url());
  base::Result<platform::HttpResponse> r =
      send({"GET", "http://service.invalid/t", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("service.invalid", sandbox.requests().at(1)["headers"].value("host", ""));
}

TEST_F(HttpContract, KeepsOneConnectionForTheExchangesThatFollow) {
  sandbox.script({{"path", "/a"}, {"body", "first"}});
  sandbox.script({{"method", "POST"}, {"path", "/b"}, {"status", 202}, {"body", "second"}});
  sandbox.script({{"path", "/c"}, {"body", std::string(100000, 'c')}, {"gzip", true}});
  sandbox.script({{"path", "/d"}, {"body", "fourth"}, {"chunked", true}});
  EXPECT_EQ("first", get("/a"));
  base::Result<platform::HttpResponse> r =
      send({"POST", sandbox.url() + "/b", {{"Content-Type", "text/plain"}}, "body"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("second", readAll(*r->body));
  EXPECT_EQ(std::string(100000, 'c'), get("/c"));
  EXPECT_EQ("fourth", get("/d"));
  json sent = sandbox.requests();
  ASSERT_EQ(4u, sent.size());
  EXPECT_EQ(1u, connectionCount(sent)) << sent.dump();
}

TEST_F(HttpContract, ClosesTheConnectionOfABodyDroppedBeforeItsEnd) {
  struct Case {
    const char* name;
    json framing;
  };
  const Case cases[] = {
      {"declared length", json::object()},
      {"chunked", {{"chunked", true}}},
      {"gzip", {{"gzip", true}, {"chunked", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.reset();
    json script = c.framing;
    script["path"] = "/big";
    script["body_bytes"] = 4u << 20;
    sandbox.script(script);
    sandbox.script({{"path", "/next"}, {"body", "next"}});
    {
      base::Result<platform::HttpResponse> r =
          send({"GET", sandbox.url() + "/big", {}, std::nullopt});
      ASSERT_TRUE(r) << r.error().message();
      char buf[10];
      ASSERT_TRUE(r->body->read(buf, sizeof buf));
    }
    EXPECT_EQ("next", get("/next"));
    EXPECT_EQ(2u, sandbox.requests().size());
  }
}

TEST_F(HttpContract, SendsAGetAgainWhenAKeptConnectionDiesBeforeTheReply) {
  sandbox.script({{"path", "/t"}, {"body", "first"}});
  sandbox.script({{"path", "/t"}, {"drop", true}});
  sandbox.script({{"path", "/t"}, {"body", "again"}});
  EXPECT_EQ("first", get("/t"));
  EXPECT_EQ("again", get("/t"));
  json sent = sandbox.requests();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(sent[0]["connection"], sent[1]["connection"]);
  EXPECT_NE(sent[1]["connection"], sent[2]["connection"]);
}

TEST_F(HttpContract, NeverSendsAPostTwice) {
  sandbox.script({{"path", "/t"}, {"body", "first"}});
  sandbox.script({{"method", "POST"}, {"path", "/t"}, {"drop", true}, {"times", 2}});
  EXPECT_EQ("first", get("/t"));
  // On the kept connection, then on a fresh one.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    base::Result<platform::HttpResponse> r = send({"POST", "", {}, "data"});
    ASSERT_FALSE(r);
#ifndef _WIN32
    if (i == 0) {
      EXPECT_EQ("server closed the connection before replying", r.error().message());
    }
#endif
  }
  json sent = sandbox.requests();
  ASSERT_EQ(3u, sent.size()) << sent.dump();
  EXPECT_EQ("POST", sent[1]["method"]);
  EXPECT_EQ("POST", sent[2]["method"]);
}

TEST_F(HttpContract, FailsAReplyHeaderTooLargeAndGoesOn) {
  struct Case {
    json members;
    bool oneLine;
  };
  const Case cases[] = {
      {{{"header_bytes", 10'000'000}}, true},
      {{{"header_bytes", platform::kMaxResponseHeaderBytes}}, true},
      {{{"header_lines", 5000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members.dump());
    json script = c.members;
    script["path"] = "/t";
    script["body"] = "{}";
    sandbox.script(script);
    base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
    if (c.oneLine && underWine()) {
      // Wine's WinHTTP cuts a header line at 1460 bytes and goes on, where Windows fails.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_GT(1460u, r->header("X-Sandbox-Filler").size());
      EXPECT_EQ("{}", readAll(*r->body));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(platform::kHeaderTooLarge, r.error().message());
  }
  // A large header block that fits, and then the next exchange.
  sandbox.script({{"path", "/t"}, {"body", "fits"}, {"header_lines", 2000}});
  base::Result<platform::HttpResponse> r = send({"GET", "", {}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("x", r->header("X-Sandbox-Filler-1999"));
  EXPECT_EQ("fits", readAll(*r->body));
  sandbox.script({{"path", "/t"}, {"body", "after"}});
  EXPECT_EQ("after", get("/t"));
}

// A sandbox that closes every connection about a second after its last reply: long enough for
// a busy machine's client to send its first request on a new one.
class HttpContractIdleClose : public HttpContract {
 protected:
  HttpContractIdleClose() : HttpContract({"--keep-alive-s", "1"}) {}
  // Waits until the sandbox closed the connection of the last request, as it does while the
  // client is idle, however late a busy machine lets it.
  void waitUntilIdleClosed() {
    sandbox.waitForClose(sandbox.requests().back().at("connection").get<std::string>());
  }
};

TEST_F(HttpContractIdleClose, ReplacesAConnectionTheServerClosedWhileIdle) {
  sandbox.script({{"path", "/t"}, {"body", "one"}});
  sandbox.script({{"method", "POST"}, {"path", "/t"}, {"status", 202}, {"body", "two"}});
  sandbox.script({{"path", "/t"}, {"body", "three"}});
  EXPECT_EQ("one", get("/t"));
  waitUntilIdleClosed();
  base::Result<platform::HttpResponse> r = send({"POST", "", {}, "data"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ("two", readAll(*r->body));
  waitUntilIdleClosed();
  EXPECT_EQ("three", get("/t"));
  json sent = sandbox.requests();
  ASSERT_EQ(3u, sent.size()) << sent.dump();
  EXPECT_EQ(3u, connectionCount(sent)) << sent.dump();
}

}  // namespace
