/*
 * Pins the rules for one exchange with the service: what is sent, which redirects are followed,
 * how much of a reply is read and what an error says and carries. Most tests queue replies in a
 * fake transport, call sendRequest or requestJSON, then inspect the requests it recorded. The
 * online tests repeat the rules that depend on real transfer, such as decoding, stalls and cut
 * connections, against the sandbox. The last two tests run the built program with a malformed key
 * and check the facts an error holds after a failed POST. Replies must be queued before the call,
 * in the order the hops will consume them.
 */
#include "service/request.h"

#include <gtest/gtest.h>

#include "service/online_fixture.h"
#include "support/fakes.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLiveKey = "sk_live_SECRET";

using testsupport::FakeHttp;

// Compares names exactly, case included, which fits the fake because it records headers as the
// client wrote them. The online tests look for the lower-case "authorization" in the sandbox's
// record instead.
bool hasHeader(const platform::HttpRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return true;
  }
  return false;
}

// Runs sendRequest over a scripted transport, so no test built on it needs a network. GoogleTest
// makes a new fixture for each test, so changes to config or queued replies do not leak into the
// next one.
class SendRequestTest : public ::testing::Test {
 protected:
  SendRequestTest() {
    config.APIKey = kLiveKey;
    config.BaseURL = "https://api.example.test/api/v1";
  }
  // Sends without a body or content type, under a context that has no deadline. Tests that need
  // either one call sendRequest themselves.
  base::Result<platform::HttpResponse> send(const std::string& method,
                                            const std::string& path = "/jobs/J1") {
    platform::Context ctx = platform::Context::background(os);
    return service::sendRequest(ctx, config, method, path, std::nullopt, "");
  }

  // Members are constructed in the order they are declared: random comes before files, which takes
  // it, and all five parts come before os.
  platform::SystemRandom random;

  platform::RealFiles files{random};
  testsupport::FakeEnv env;
  testsupport::FakeClock clock;
  FakeHttp http;
  // os refers to these objects rather than to copies, which is why a reply added to http later in
  // a test reaches sendRequest.
  platform::Platform os{files, env, clock, http, random};
  base::Config config;
};

TEST_F(SendRequestTest, SendsTheKeyAndContentTypeToBaseURLPlusPath) {
  // In a fake reply the status comes first, the body third and the text of a transport failure
  // fourth. Status 0 with such a text stands for an exchange that brought no reply.
  http.add({202, {}, "{}", ""});
  platform::Context ctx = platform::Context::background(os);
  base::Result<platform::HttpResponse> r =
      service::sendRequest(ctx, config, "POST", "/jobs", "{}", "application/json");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(1u, http.sent().size());
  const platform::HttpRequest& sent = http.sent()[0];
  EXPECT_EQ("POST", sent.method);
  EXPECT_EQ("https://api.example.test/api/v1/jobs", sent.url);
  // Compares the whole set of headers, so an additional header fails the test as well as a missing
  // one.
  EXPECT_EQ((platform::Headers{{"Authorization", std::string("Bearer ") + kLiveKey},
                               {"Content-Type", "application/json"}}),
            sent.headers);
  ASSERT_TRUE(sent.body);
  EXPECT_EQ("{}", *sent.body);
}

// Four redirects are followed, which makes five requests with the first. The relative "/b"
// resolves against the storage host that sent it, not against the base URL.
TEST_F(SendRequestTest, FollowsGetRedirectsWithoutTheKey) {
  http.redirect(302, "https://storage.example.test/a?sig=1");
  http.redirect(307, "/b");                       // same host, relative
  http.redirect(301, "http://127.0.0.1:8080/c");  // loopback over plain HTTP
  http.redirect(308, "http://[::1]:9/d");
  http.add({200, {}, "pdf", ""});
  base::Result<platform::HttpResponse> r = send("GET");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(200, r->status);
  ASSERT_EQ(5u, http.sent().size());
  const char* urls[] = {"https://api.example.test/api/v1/jobs/J1",
                        "https://storage.example.test/a?sig=1", "https://storage.example.test/b",
                        "http://127.0.0.1:8080/c", "http://[::1]:9/d"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(urls[i], http.sent()[i].url);
    EXPECT_EQ("GET", http.sent()[i].method);
    // Only the request to the base URL carries the key. It stays off on later hops even when a hop
    // remains on the same host, as "/b" does.
    EXPECT_EQ(i == 0, hasHeader(http.sent()[i], "Authorization"));
  }
}

TEST_F(SendRequestTest, RefusesAFifthRedirect) {
  // The first request is answered with /hop0 and the four followed hops with /hop1 to /hop4. The
  // redirect to /hop4 is the fifth and is refused, so five requests went out; the error quotes its
  // Location as received, unresolved.
  for (int i = 0; i < 5; ++i) http.redirect(302, "/hop" + std::to_string(i));
  base::Result<platform::HttpResponse> r = send("GET");
  ASSERT_FALSE(r);
  EXPECT_EQ(R"(Get "/hop4": too many redirects)", r.error().message());
  EXPECT_EQ(5u, http.sent().size());
}

TEST_F(SendRequestTest, RefusesAnyRedirectOfAPost) {
  // Even 303, which in HTTP asks for a GET of the new address, is refused, and so is a target on
  // the service's own host. The error names the target of the redirect, not the address posted to.
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // A new transport for each case keeps the count of sent requests at one per pass and leaves no
    // unused reply behind for the next case.
    FakeHttp fresh;
    platform::Platform freshOS{files, env, clock, fresh, random};
    fresh.redirect(status, "https://api.example.test/api/v1/jobs2");
    platform::Context ctx = platform::Context::background(freshOS);
    base::Result<platform::HttpResponse> r =
        service::sendRequest(ctx, config, "POST", "/jobs", "x", "text/plain");
    ASSERT_FALSE(r);
    EXPECT_EQ(R"(Post "https://api.example.test/api/v1/jobs2": API mutation redirected; )"
              R"(no credentials forwarded)",
              r.error().message());
    EXPECT_EQ(1u, fresh.sent().size());
  }
}

TEST_F(SendRequestTest, RefusesPlainHTTPOutsideTheLoopbackNames) {
  const char* refused[] = {"http://example.test/x", "http://LOCALHOST/x", "http://127.0.0.2/x",
                           "http://[::2]:80/x", "ftp://files.example.test/x"};
  for (const char* location : refused) {
    SCOPED_TRACE(location);
    FakeHttp fresh;
    platform::Platform freshOS{files, env, clock, fresh, random};
    fresh.redirect(302, location);
    platform::Context ctx = platform::Context::background(freshOS);
    base::Result<platform::HttpResponse> r =
        service::sendRequest(ctx, config, "GET", "/usage", std::nullopt, "");
    ASSERT_FALSE(r);
    EXPECT_EQ("Get \"" + std::string(location) + "\": download redirect must use HTTPS",
              r.error().message());
    // One request means that the refused address was not contacted.
    EXPECT_EQ(1u, fresh.sent().size());
  }
}

TEST_F(SendRequestTest, AcceptsLoopbackNamesAndHTTPSInAnyCase) {
  // The scheme is compared without regard to case, unlike the host name in the test above.
  for (const char* location : {"http://localhost/x", "HTTPS://other.test/x", "HtTp://[::1]/x"}) {
    SCOPED_TRACE(location);
    FakeHttp fresh;
    platform::Platform freshOS{files, env, clock, fresh, random};
    fresh.redirect(303, location);
    fresh.add({200, {}, "", ""});
    platform::Context ctx = platform::Context::background(freshOS);
    EXPECT_TRUE(service::sendRequest(ctx, config, "GET", "/usage", std::nullopt, ""));
  }
}

TEST_F(SendRequestTest, ReturnsARedirectWithoutLocationAsTheReply) {
  // With no Location there is nowhere to go, so sendRequest hands the 302 back as a successful
  // exchange and leaves judging the status to its caller.
  http.add({302, {}, "moved", ""});
  base::Result<platform::HttpResponse> r = send("GET");
  ASSERT_TRUE(r);
  EXPECT_EQ(302, r->status);
}

TEST_F(SendRequestTest, ReportsTransportFailuresWithTheKeyRedacted) {
  // Puts the key into the URL as well as into the transport's message, since the error text joins
  // the two and both have to be redacted.
  config.BaseURL = std::string("https://api.example.test/") + kLiveKey;
  http.add({0, {}, "", std::string("TLS failure near ") + kLiveKey});
  base::Result<platform::HttpResponse> r = send("GET", "/usage");
  ASSERT_FALSE(r);
  EXPECT_EQ(R"(Get "https://api.example.test/[REDACTED]/usage": TLS failure near [REDACTED])",
            r.error().message());
}

TEST_F(SendRequestTest, ReportsAFailedHopByItsOwnURL) {
  http.redirect(302, "https://storage.example.test/a");
  http.add({0, {}, "", "connection refused"});
  base::Result<platform::HttpResponse> r = send("GET");
  ASSERT_FALSE(r);
  // The error names the address that failed, not the one the caller asked for.
  EXPECT_EQ(R"(Get "https://storage.example.test/a": connection refused)", r.error().message());
}

TEST_F(SendRequestTest, RefusesHeaderValuesThatWouldEndTheLineBeforeSendingAnything) {
  struct Case {
    std::string key;
    std::string contentType;
    const char* method;
    const char* want;
  };
  const std::string get = R"(Get "https://api.example.test/api/v1/jobs/J1": )";
  const std::string post = R"(Post "https://api.example.test/api/v1/jobs/J1": )";
  // CR, LF and NUL are each refused on their own. The NUL case passes the length 3 because a
  // string built from the bare literal would end after "k". The last row has a valid key, so its
  // error can come only from the content type.
  const Case cases[] = {
      {"k\r\nX-Injected: 1", "", "GET", R"(invalid header field value for "Authorization")"},
      {"k\nX-Injected: 1", "", "GET", R"(invalid header field value for "Authorization")"},
      {"k\rX-Injected: 1", "", "GET", R"(invalid header field value for "Authorization")"},
      {std::string("k\0X", 3), "", "GET", R"(invalid header field value for "Authorization")"},
      {"k\r\nX-Injected: 1", "", "POST", R"(invalid header field value for "Authorization")"},
      {"k", "text/plain\r\nX-Injected: 1", "POST",
       R"(invalid header field value for "Content-Type")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeHttp fresh;
    platform::Platform freshOS{files, env, clock, fresh, random};
    platform::Context ctx = platform::Context::background(freshOS);
    config.APIKey = c.key;
    std::optional<std::string_view> body;
    if (std::string(c.method) == "POST") body = "{}";
    base::Result<platform::HttpResponse> r =
        service::sendRequest(ctx, config, c.method, "/jobs/J1", body, c.contentType);
    ASSERT_FALSE(r);
    // The error has the same method and URL prefix as a transport failure, although the transport
    // was not used.
    EXPECT_EQ((std::string(c.method) == "GET" ? get : post) + c.want, r.error().message());
    EXPECT_TRUE(fresh.sent().empty());
  }
}

TEST_F(SendRequestTest, BoundsTheExchangeByTheLimitAndTheContext) {
  // The redirect makes this one call perform two exchanges, so the loop below sees the limits of a
  // followed hop too.
  http.redirect(302, "/again");
  http.add({200, {}, "", ""});
  ASSERT_TRUE(send("GET"));
  // Every hop waits at most the exchange limit for the other side, and has no deadline of its
  // own.
  ASSERT_EQ(2u, http.limits().size());
  for (const platform::ExchangeLimits& limits : http.limits()) {
    EXPECT_EQ(service::kExchangeLimit, limits.wait);
    // The largest time point stands for a context without a deadline.
    EXPECT_EQ(platform::Clock::time_point::max(), limits.deadline);
  }

  http.add({200, {}, "", ""});
  platform::Context ctx = platform::Context::background(os).withDeadline(clock.now() + 5s);
  ASSERT_TRUE(service::sendRequest(ctx, config, "GET", "/usage", std::nullopt, ""));
  // Index 2 is the third exchange of this test, after the two of the redirected call. Comparing
  // with now() again works only while the fake clock stands still between the calls.
  EXPECT_EQ(clock.now() + 5s, http.limits()[2].deadline);
  EXPECT_EQ(service::kExchangeLimit, http.limits()[2].wait);

  // A later deadline never extends an earlier one, whichever comes first.
  for (const platform::Context& bounded :
       {ctx.withDeadline(clock.now() + 60s), platform::Context::background(os)
                                                 .withDeadline(clock.now() + 60s)
                                                 .withDeadline(clock.now() + 5s)}) {
    http.add({200, {}, "", ""});
    ASSERT_TRUE(service::sendRequest(bounded, config, "GET", "/usage", std::nullopt, ""));
    EXPECT_EQ(clock.now() + 5s, http.limits().back().deadline);
  }
}

class RequestJSONTest : public SendRequestTest {
 protected:
  // Queues the reply behind any redirects the test has added, then decodes into job. The returned
  // error is true on failure, the reverse of a Result, so success is checked with ASSERT_FALSE.
  base::Error request(FakeHttp::Reply reply, service::JobResponse& job,
                      std::initializer_list<int> accepted = {200}) {
    http.add(std::move(reply));
    platform::Context ctx = platform::Context::background(os);
    return service::requestJSON(ctx, config, "GET", "/jobs/J1", std::nullopt, "", job, accepted);
  }
};

TEST_F(RequestJSONTest, QuotesARefusedStatusWithTheKeyRedacted) {
  service::JobResponse job;
  base::Error err = request(
      {404, {}, std::string(R"({"detail":"no job for key )") + kLiveKey + R"("})", ""}, job);
  ASSERT_TRUE(err);
  EXPECT_EQ(R"(API HTTP 404: {"detail":"no job for key [REDACTED]"})", err.message());
}

// The key never crosses a redirect: a refusal at the address a redirect named is no refusal
// of the key, nor a 402 there one of the balance.
TEST_F(RequestJSONTest, TellsARefusalAfterARedirectFromTheKeys) {
  struct Case {
    bool redirected;
    int status;
    const char* message;
    base::Refusal refusal;
  };
  // Without a redirect, 401 and 403 are refusals of the key and 402 one of the balance. After a
  // redirect none of them counts as a refusal, and only 401 and 403 get the longer message; 402
  // and 404 still quote the body.
  const Case cases[] = {
      {false, 401, R"(API HTTP 401: {"error":"no"})", base::Refusal::kKey},
      {false, 403, R"(API HTTP 403: {"error":"no"})", base::Refusal::kKey},
      {false, 402, R"(API HTTP 402: {"error":"no"})", base::Refusal::kBalance},
      {true, 401,
       "the service answered 401 at the address it redirected to; the key is not sent across a "
       "redirect",
       base::Refusal::kNone},
      {true, 403,
       "the service answered 403 at the address it redirected to; the key is not sent across a "
       "redirect",
       base::Refusal::kNone},
      {true, 402, R"(API HTTP 402: {"error":"no"})", base::Refusal::kNone},
      {true, 404, R"(API HTTP 404: {"error":"no"})", base::Refusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.redirected ? " redirected" : ""));
    // The redirect has to be queued first: request() adds the final reply after it, and the fake
    // serves them in that order.
    if (c.redirected) http.redirect(302, "https://storage.example.test/j");
    service::JobResponse job;
    base::Error err = request({c.status, {}, R"({"error":"no"})", ""}, job);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.message, err.message());
    EXPECT_EQ(c.status, err.httpStatus());
    EXPECT_EQ(c.redirected, err.facts().redirected);
    EXPECT_EQ(c.refusal, err.refusal());
  }
}

TEST_F(RequestJSONTest, WrapsTheDecoderMessage) {
  service::JobResponse job;
  // 202 is passed as accepted so that the empty body reaches the decoder. With the default of 200
  // alone, the status would be reported instead.
  base::Error err = request({202, {}, "", ""}, job, {202});
  ASSERT_TRUE(err);
  EXPECT_EQ(0u, err.message().rfind("invalid API JSON response: ", 0)) << err.message();
  EXPECT_GT(err.message().size(), std::string("invalid API JSON response: ").size());
}

TEST_F(RequestJSONTest, ReadsAtMostOneByteMoreThanOneMiB) {
  // The JSON around the filler takes 13 bytes, 11 before it and 2 after it, so the whole body is
  // exactly as long as the limit.
  std::string exact = R"({"job_id":")" + std::string(service::kMaxJSONBody - 13, 'x') + R"("})";
  ASSERT_EQ(service::kMaxJSONBody, exact.size());
  service::JobResponse job;
  ASSERT_FALSE(request({200, {}, exact, ""}, job));
  EXPECT_EQ(service::kMaxJSONBody - 13, job.JobID.size());

  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    // A trailing space is valid JSON, so only the size can cause this failure. With status 500
    // too, the size error takes the place of the usual "API HTTP 500" text.
    base::Error err = request({status, {}, exact + " ", ""}, job);
    ASSERT_TRUE(err);
    EXPECT_EQ("API JSON response exceeded 1 MB", err.message());
  }
}

// The same rules over the libcurl transport and a real server.
class RequestOnlineTest : public servicetest::OnlineTest {
 protected:
  // ctx() is evaluated on every call, so a deadline starts to run here and not when the test sets
  // timeLimit.
  base::Error getJob(service::JobResponse& job) {
    return service::requestJSON(ctx(), config, "GET", "/jobs/J1", std::nullopt, "", job, {200});
  }
};

TEST_F(RequestOnlineTest, CountsDecodedBytesAgainstTheOneMiBLimit) {
  const std::string exact =
      R"({"job_id":")" + std::string(service::kMaxJSONBody - 13, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    int status;
    nlohmann::json framing;
    bool fits;
  };
  // The limit applies to the bytes after decompression. The repeated filler shrinks to far less
  // than the limit under gzip, so counting bytes on the wire would let "one more gzip" through.
  const Case cases[] = {
      {"exact", exact, 200, {}, true},
      {"exact gzip", exact, 200, {{"gzip", true}}, true},
      {"exact chunked", exact, 200, {{"chunked", true}}, true},
      {"one more", exact + " ", 200, {}, false},
      {"one more gzip", exact + " ", 200, {{"gzip", true}}, false},
      {"one more status 500", exact + " ", 500, {{"chunked", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A framing written as {} becomes a JSON null, not an empty object, so it is replaced by the
    // empty object that reply() uses by default.
    nlohmann::json extra = c.framing.is_null() ? nlohmann::json::object() : c.framing;
    reply("GET", "/jobs/J1", c.status, c.body, extra);
    service::JobResponse job;
    base::Error err = getJob(job);
    if (c.fits) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(service::kMaxJSONBody - 13, job.JobID.size());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ("API JSON response exceeded 1 MB", err.message());
    }
  }
}

TEST_F(RequestOnlineTest, StopsReadingAnOversizedBody) {
  // A body of a terabyte: the test ends only when reading stops at the limit.
  sandbox.script({{"path", "/api/v1/jobs/J1"}, {"body_bytes", std::uint64_t{1} << 40}});
  service::JobResponse job;
  base::Error err = getJob(job);
  ASSERT_TRUE(err);
  EXPECT_EQ("API JSON response exceeded 1 MB", err.message());
}

TEST_F(RequestOnlineTest, RefusesARedirectedPostAfterOneRequest) {
  sandbox.script({{"method", "POST"},
                  {"path", "/api/v1/jobs"},
                  {"status", 307},
                  {"headers", {{"Location", sandbox.baseURL() + "/jobs"}}}});
  service::JobResponse job;
  base::Error err =
      service::requestJSON(ctx(), config, "POST", "/jobs", "{}", "application/json", job, {202});
  ASSERT_TRUE(err);
  EXPECT_EQ(
      "Post \"" + sandbox.baseURL() + "/jobs\": API mutation redirected; no credentials forwarded",
      err.message());
  // A 307 asks for the same method and body again. A count of one shows that libcurl did not
  // follow it on its own either.
  EXPECT_EQ(1u, sandbox.requests().size());
}

TEST_F(RequestOnlineTest, FollowsFourGetRedirectsWithoutTheKey) {
  // Keeps the colon, so the port can be appended directly to another host name.
  std::string port = sandbox.url().substr(sandbox.url().rfind(':'));
  // Covers the forms a Location can take: a full URL, an absolute path, a relative name and a full
  // URL again. "hop3" resolves against /hop2 and so becomes /hop3.
  const std::string hops[] = {"http://localhost" + port + "/hop1", "/hop2", "hop3",
                              sandbox.url() + "/hop4"};
  reply("GET", "/jobs/J1", 302, "", {{"headers", {{"Location", hops[0]}}}});
  for (int i = 1; i <= 3; ++i) {
    sandbox.script({{"path", "/hop" + std::to_string(i)},
                    {"status", 301 + (i % 2) * 6},
                    {"headers", {{"Location", hops[i]}}}});
  }
  sandbox.script({{"path", "/hop4"}, {"body", R"({"job_id":"J1","status":"completed"})"}});
  service::JobResponse job;
  base::Error err = getJob(job);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ("completed", job.Status);
  nlohmann::json sent = sandbox.requests();
  ASSERT_EQ(5u, sent.size());
  EXPECT_EQ("Bearer " + sandbox.apiKey(), sent[0]["headers"].value("authorization", ""));
  for (int i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("/hop" + std::to_string(i), sent[i]["target"]);
    EXPECT_FALSE(sent[i]["headers"].contains("authorization"));
  }
}

TEST_F(RequestOnlineTest, RefusesAFifthRedirectAndPlainHTTPElsewhere) {
  reply("GET", "/jobs/J1", 302, "", {{"headers", {{"Location", "/hop"}}}, {"times", 1}});
  // With "times" 0 the script keeps answering, which the loop needs: one request to /jobs/J1 and
  // four to /hop make five, and the redirect in the fifth reply is refused.
  sandbox.script(
      {{"path", "/hop"}, {"status", 302}, {"headers", {{"Location", "/hop"}}}, {"times", 0}});
  service::JobResponse job;
  base::Error err = getJob(job);
  ASSERT_TRUE(err);
  EXPECT_EQ(R"(Get "/hop": too many redirects)", err.message());
  EXPECT_EQ(5u, sandbox.requests().size());

  // Clears the recorded requests along with the scripts, so the count below starts from zero.
  sandbox.reset();
  reply("GET", "/usage", 302, "", {{"headers", {{"Location", "http://example.invalid/u"}}}});
  service::UsageResponse usage;
  err = service::requestJSON(ctx(), config, "GET", "/usage", std::nullopt, "", usage, {200});
  ASSERT_TRUE(err);
  EXPECT_EQ(R"(Get "http://example.invalid/u": download redirect must use HTTPS)", err.message());
  EXPECT_EQ(1u, sandbox.requests().size());
}

TEST_F(RequestOnlineTest, FailsWithTheReadingErrorWhenTheServerStalls) {
  // Has to be set before getJob, which builds its context from it. One second is far below the
  // stall of 60000 ms, so the deadline ends the wait.
  timeLimit = 1s;
  reply("GET", "/jobs/J1", 200, R"({"job_id":"J1","status":"completed"})", {{"stall_ms", 60000}});
  service::JobResponse job;
  base::Error err = getJob(job);
  ASSERT_TRUE(err);
  // An error while reading the reply starts with the transport's own words, without the method and
  // URL that other failures put in front.
  EXPECT_EQ(0u, err.message().rfind("Operation timed out after ", 0)) << err.message();
}

// A reply that came shows that the request went out in full: when the reply to a change is
// cut short, the change may have been made.
TEST_F(RequestOnlineTest, AReplyCutShortAfterAChangeMayHaveMadeIt) {
  const std::string record = R"({"job_id":"J1","status":"queued"})";
  // The connection closes after 5 bytes of the body. The record is 33 bytes long, so the message
  // reports 28 as remaining.
  reply("POST", "/jobs", 202, record, {{"close_after", 5}});
  service::JobResponse job;
  base::Error err =
      service::requestJSON(ctx(), config, "POST", "/jobs", "{}", "application/json", job, {202});
  ASSERT_TRUE(err);
  EXPECT_EQ("transfer closed with " + std::to_string(record.size() - 5) +
                " bytes remaining to read" + service::kMaybeAccepted,
            err.message());
  EXPECT_TRUE(service::mayHaveCreatedJob(err));

  reply("GET", "/jobs/J1", 200, record, {{"close_after", 5}});
  // The same cut on a GET leaves no doubt to report, because a read cannot have created a job.
  err = getJob(job);
  ASSERT_TRUE(err);
  EXPECT_FALSE(service::mayHaveCreatedJob(err)) << err.message();
}

TEST_F(RequestOnlineTest, KeepsTheKeyOutOfTransportFailures) {
  config.BaseURL = "http://127.0.0.1:1/" + config.APIKey;  // nothing listens on port 1
  service::UsageResponse usage;
  base::Error err =
      service::requestJSON(ctx(), config, "GET", "/usage", std::nullopt, "", usage, {200});
  ASSERT_TRUE(err);
  // Only the prefix is compared, since what follows is the transport's own description of the
  // failed connection.
  EXPECT_EQ(0u, err.message().rfind(R"(Get "http://127.0.0.1:1/[REDACTED]/usage": )", 0))
      << err.message();
}

// A key from the environment or from the configuration file with a line break inside never
// reaches the service: the built program fails before sending.
TEST(RequestHeaderInjection, TheProgramSendsNothingForAKeyWithALineBreak) {
  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  // The program needs a document to get as far as the POST, whose error the second run of each
  // pair expects.
  std::string pdf = home.write("report.pdf", testsupport::tinyPDF());
  const std::string usage = "tagmend: Get \"" + sandbox.baseURL() +
                            "/usage\": invalid header field value for \"Authorization\"\n";
  const std::string fix = "tagmend: Post \"" + sandbox.baseURL() +
                          "/jobs\": invalid header field value for \"Authorization\"\n";

  std::map<std::string, std::string> env = {{"TAGMEND_API_KEY", "k\r\nX-Injected: 1"},
                                            {"TAGMEND_API_URL", sandbox.baseURL()}};
  testsupport::RunResult r = testsupport::runTagmend({"usage"}, env, "", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(usage, r.err);
  r = testsupport::runTagmend({pdf}, env, "", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(fix, r.err);

  // The doubled backslashes put the escapes \r and \n into the file, and the YAML parser turns
  // them into a real line break. The environment is empty in the next runs, so the key can come
  // only from this file.
  home.write(".tagmend.yaml",
             "api_key: \"k\\r\\nX-Injected: 2\"\nbase_url: " + sandbox.baseURL() + "\n");
  r = testsupport::runTagmend({"usage"}, {}, "", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(usage, r.err);
  r = testsupport::runTagmend({pdf}, {}, "", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(fix, r.err);

  // Checked once at the end, this covers all four runs, since the sandbox is not reset between
  // them.
  EXPECT_EQ(nlohmann::json::array(), sandbox.requests());
}

}  // namespace

namespace {

// What a failed POST says and carries: whether the service may have made the change, the
// status of a reply it did not accept, and the job an accepted reply named. The reply's body
// is only ever quoted.
TEST(RequestJSONFacts, AFailedChangeCarriesWhatTheServiceMayHaveDone) {
  using Reply = testsupport::FakeHttp::Reply;
  const std::string maybe = service::kMaybeAccepted;
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    std::string want;  // the message
    int status;
    // Expected to be true for a POST that got any reply, even though the fake's own flag is false
    // there, since a reply shows that the request arrived. That flag, the fifth field of a reply,
    // decides only when no reply came.
    bool sentInFull;
    std::string job;
  };
  // A 400 is a plain refusal, while a 5xx leaves open whether the job was made, so its message
  // gains the suffix. A 202 that cannot be decoded reports status 0 but keeps the job ID if one
  // was readable. The same ID inside a 400 body is only quoted and must not become the accepted
  // job.
  const Case cases[] = {
      {"refused", "POST", {400, {}, "no", "", false}, "API HTTP 400: no", 400, true, ""},
      {"server error",
       "POST",
       {500, {}, "oops", "", false},
       "API HTTP 500: oops" + maybe,
       500,
       true,
       ""},
      {"gateway",
       "POST",
       {502, {}, "<html>", "", false},
       "API HTTP 502: <html>" + maybe,
       502,
       true,
       ""},
      {"accepted page", "POST", {202, {}, "<html>", "", false}, "", 0, true, ""},
      {"accepted broken record",
       "POST",
       {202, {}, R"({"job_id":"J5","pages":"x"})", "", false},
       "",
       0,
       true,
       "J5"},
      {"refusal imitating an acceptance",
       "POST",
       {400, {}, R"({"job_id":"J5"}; the service accepted it as job J5; check)", "", false},
       R"(API HTTP 400: {"job_id":"J5"}; the service accepted it as job J5; check)",
       400,
       true,
       ""},
      {"reply lost",
       "POST",
       {0, {}, "", "connection reset", true},
       R"(Post "https://service.test/api/v1/jobs": connection reset)" + maybe,
       0,
       true,
       ""},
      {"request cut",
       "POST",
       {0, {}, "", "connection reset", false},
       R"(Post "https://service.test/api/v1/jobs": connection reset)",
       0,
       false,
       ""},
      {"read", "GET", {500, {}, "oops", "", false}, "API HTTP 500: oops", 500, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::OfflinePlatform p;
    p.http.add(c.reply);
    base::Config config;
    config.APIKey = "sk-facts-1";
    config.BaseURL = "https://service.test/api/v1";
    service::JobResponse job;
    base::Error err = service::requestJSON(platform::Context::background(p.os), config, c.method,
                                           "/jobs", std::nullopt, "", job, {202});
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(c.want, err.message());
    }
    // Rows with an empty want do not fix the decoder's wording, but an accepted reply that names
    // no job must still end with the warning.
    if (c.reply.status == 202 && c.job.empty()) {
      EXPECT_TRUE(err.message().ends_with(maybe)) << err.message();
    }
    EXPECT_EQ(c.status, err.httpStatus());
    EXPECT_EQ(c.sentInFull, err.sentInFull());
    EXPECT_EQ(c.job, err.acceptedJobID());
    // Restates the rule apart from the table: 400 gives false, 500 gives true, and status 0
    // follows sentInFull, true for "reply lost" and false for "request cut". The GET is false
    // despite its 500, because sentInFull is not set for a read.
    EXPECT_EQ(c.sentInFull && (c.status < 400 || c.status >= 500), service::mayHaveCreatedJob(err));
    EXPECT_FALSE(err.interrupted());
  }
}

}  // namespace
