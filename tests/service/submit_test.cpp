/*
 * Exercises submitting a PDF by file or link and retrying a job: form framing, local checks, the
 * requests sent and the errors returned. Local tests use an offline platform where a request fails
 * but is recorded, so the count of sent requests tells a local refusal from a failed send. Online
 * tests queue a reply at the sandbox, call the service, then read the recorded request back as
 * JSON. Boundaries are random, so expected bodies are built from the boundary the request itself
 * declares. Two fake file classes report one size and hold another, to imitate files that change
 * during an upload.
 */
#include "service/submit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/download.h"
#include "service/jobs.h"
#include "service/online_fixture.h"
#include "service/request.h"
#include "support/fakes.h"

namespace {

// A real random source: a fixed one could hand out the same boundary twice and fail the freshness
// check below.
platform::SystemRandom random;

// Compared character for character, so new wording in the service has to be copied here and into
// the ReadUpload test, which spells it out again.
constexpr const char* kSizeMessage =
    "PDF must be a regular file between 1 byte and 25 MB; the server also enforces 25 pages";

TEST(MultipartFrame, WrapsOneFilePartInAFreshBoundary) {
  service::MultipartFrame frame = service::multipartFrame(random, "report.pdf");
  // Sixty hex digits carry 30 bytes. Other tests rely on this fixed length when they work out the
  // size of a whole body.
  ASSERT_EQ(60u, frame.boundary.size());
  // No character outside the set is found, so upper-case hex digits would fail too.
  EXPECT_EQ(std::string::npos, frame.boundary.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ("--" + frame.boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.pdf\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n",
            frame.head);
  // The leading line break belongs to the delimiter and not to the file, so the file's bytes end
  // just before it. The two dashes after the boundary mark the last part.
  EXPECT_EQ("\r\n--" + frame.boundary + "--\r\n", frame.tail);
  // A constant boundary would pass each check above; only a second call shows that it changes.
  EXPECT_NE(frame.boundary, service::multipartFrame(random, "report.pdf").boundary);
}

TEST(MultipartFrame, EscapesQuotesBackslashesAndLineBreaksInTheFileName) {
  struct Case {
    const char* name;
    const char* want;
  };
  // A quote and a backslash each gain a backslash, while CR and LF become %0D and %0A so that a
  // name cannot start a new header line. The last row shows that UTF-8 bytes, parentheses, a
  // semicolon and a percent sign pass unchanged.
  const Case cases[] = {
      {"a\"b.pdf", "a\\\"b.pdf"},
      {"a\\b.pdf", "a\\\\b.pdf"},
      {"a\r\nb.pdf", "a%0D%0Ab.pdf"},
      {"r\xc3\xa9sum\xc3\xa9 (1);%.pdf", "r\xc3\xa9sum\xc3\xa9 (1);%.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = service::multipartFrame(random, c.name).head;
    // The searched text runs from the parameter name to the closing quote and line break, so a
    // value that is cut short or has something added does not match.
    EXPECT_NE(std::string::npos, head.find("; filename=\"" + std::string(c.want) + "\"\r\n"))
        << head;
  }
}

TEST(RetryURLMatches, AcceptsOnlyTheJobsOwnRelativeRetryPath) {
  struct Case {
    const char* retryURL;
    const char* baseURL;
    const char* jobID;
    bool want;
  };
  // The expected path is the base URL's path, without a final slash, then /jobs/, the ID and
  // /retry. The rows fit one round of percent-decoding: a%2520b becomes a%20b and matches that ID,
  // while a%20b becomes "a b" and does not match the ID a%20b. A URL with a scheme, or one that
  // starts with two slashes and so names a host, is refused even when its path is right. So are a
  // query, a fragment, a final slash, different letter case and a broken escape.
  const Case cases[] = {
      {"/api/v1/jobs/J1/retry", "https://h.test/api/v1", "J1", true},
      {"/jobs/J1/retry", "https://h.test", "J1", true},
      {"/api/v1/jobs/J1/retry", "https://h.test/api/v1/", "J1", true},
      {"/api/v1/jobs/a%20b/retry", "https://h.test/api/v1", "a b", true},
      {"/api/v1/jobs/a b/retry", "https://h.test/api/v1", "a b", true},
      {"/api/v1/jobs/a%2520b/retry", "https://h.test/api/v1", "a%20b", true},
      {"/api/v1/jobs/a%20b/retry", "https://h.test/api/v1", "a%20b", false},
      {"", "https://h.test/api/v1", "J1", false},
      {"https://h.test/api/v1/jobs/J1/retry", "https://h.test/api/v1", "J1", false},
      {"//h.test/api/v1/jobs/J1/retry", "https://h.test/api/v1", "J1", false},
      {"//:443/api/v1/jobs/J1/retry", "https://h.test/api/v1", "J1", false},
      {"/api/v1/jobs/J1/retry?x=1", "https://h.test/api/v1", "J1", false},
      {"/api/v1/jobs/J1/retry#top", "https://h.test/api/v1", "J1", false},
      {"/api/v1/jobs/J2/retry", "https://h.test/api/v1", "J1", false},
      {"/api/v1/jobs/j1/retry", "https://h.test/api/v1", "J1", false},
      {"api/v1/jobs/J1/retry", "https://h.test/api/v1", "J1", false},
      {"/api/v1/jobs/J1/retry/", "https://h.test/api/v1", "J1", false},
      {"/api/v1/jobs/J1/retry%zz", "https://h.test/api/v1", "J1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.retryURL) + " / " + c.baseURL);
    EXPECT_EQ(c.want, service::retryURLMatches(c.retryURL, c.baseURL, c.jobID));
  }
}

// Local checks run before any request; the offline transport shows whether one was sent.
class SubmitLocalTest : public ::testing::Test {
 protected:
  // Submits with a default configuration, so a file error that comes back shows that the file was
  // looked at before the settings.
  base::Result<service::JobResponse> submit(const std::string& path) {
    platform::Context ctx = platform::Context::background(p.os);
    return service::submitJob(ctx, base::Config{}, path);
  }
  testsupport::OfflinePlatform p;
  testsupport::TempDir dir;
};

TEST_F(SubmitLocalTest, ReportsAMissingFileBeforeTheConfiguration) {
  base::Result<service::JobResponse> job = submit(dir.file("missing.pdf"));
  ASSERT_FALSE(job);
  EXPECT_EQ("open " + dir.file("missing.pdf") + ": no such file or directory",
            job.error().message());
}

TEST_F(SubmitLocalTest, RefusesEmptyOversizedAndNonRegularFiles) {
  std::string big = dir.file("big.pdf");
  // Extending an empty file with truncate gives it the wanted size without writing 25 MB; the
  // added bytes read as zeros. One byte over the limit is the smallest size to be refused.
  ASSERT_EQ(0, truncate(dir.write("big.pdf", "").c_str(), service::kMaxUploadBytes + 1));
  std::vector<std::string> paths = {dir.write("empty.pdf", ""), big, dir.path()};
#ifndef _WIN32
  std::string fifo = dir.file("pipe.pdf");
  // The pipe has no writer, so a plain blocking open for reading would hang the test here instead
  // of failing it.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  paths.push_back(fifo);
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    base::Result<service::JobResponse> job = submit(path);
    ASSERT_FALSE(job);
    EXPECT_EQ(kSizeMessage, job.error().message());
  }
  // Checked after the loop, so it covers all the paths at once.
  EXPECT_TRUE(p.http.sent().empty());
}

// The counterpart of the refusal at one byte more: the limit itself is allowed. The offline
// transport makes the submission fail, so the recorded POST is the proof that the local checks
// passed. The file holds only zero bytes, so a PDF header is not demanded before sending.
TEST_F(SubmitLocalTest, SendsAFileAtTheLimit) {
  std::string path = dir.write("max.pdf", "");
  ASSERT_EQ(0, truncate(path.c_str(), service::kMaxUploadBytes));
  base::Result<service::JobResponse> job = submit(path);
  ASSERT_FALSE(job);
  ASSERT_EQ(1u, p.http.sent().size());
  EXPECT_EQ("POST", p.http.sent()[0].method);
}

TEST(SubmitURL, RefusesURLsThatAreNotPlainHTTPOrHTTPS) {
  testsupport::OfflinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  // The rows cover another scheme, user information (even an empty one before the @), an absent
  // host, an absent scheme, absent slashes and a line break inside the URL. All give one message.
  const char* refused[] = {"ftp://h.test/a.pdf",
                           "https://user@h.test/a.pdf",
                           "https://u:p@h.test/a.pdf",
                           "https://@h.test/a.pdf",
                           "https:///a.pdf",
                           "/a.pdf",
                           "h.test/a.pdf",
                           "https:h.test/a.pdf",
                           "",
                           "https://h.test/a\n.pdf",
                           "mailto:a@h.test"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    base::Result<service::JobResponse> job = service::submitURL(ctx, base::Config{}, url);
    ASSERT_FALSE(job);
    EXPECT_EQ("PDF URL must be an HTTP or HTTPS URL without credentials", job.error().message());
  }
  EXPECT_TRUE(p.http.sent().empty());
  // An upper-case scheme, a query and a fragment are allowed. The same platform served the refused
  // URLs, so a count of one means that this URL alone led to a request.
  base::Result<service::JobResponse> job =
      service::submitURL(ctx, base::Config{}, "HTTPS://h.test/a.pdf?x#y");
  ASSERT_FALSE(job);
  EXPECT_EQ(1u, p.http.sent().size());
}

TEST(RetryJob, ChecksTheIDBeforeAnyRequest) {
  testsupport::OfflinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  // With an empty ID the lookup path /jobs/ID would shrink to /jobs/, which names no job.
  base::Result<service::JobResponse> job = service::retryJob(ctx, base::Config{}, "");
  ASSERT_FALSE(job);
  EXPECT_EQ("invalid job ID", job.error().message());
  EXPECT_TRUE(p.http.sent().empty());
}

// An open file that reports `measured` bytes but holds `actual` ones, "%PDF-" and then
// letters: a file that grew or shrank after it was measured.
class ResizedFile : public platform::File {
 public:
  ResizedFile(std::int64_t measured, std::int64_t actual) : measured_(measured), actual_(actual) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    // Hands out at most what is left up to actual_, whatever stat() claimed. With 11 actual bytes
    // and a buffer of 8, the reads give 8, then 3, then 0, which means the end of the file.
    std::size_t take = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(n), actual_ - pos_));
    for (std::size_t i = 0; i < take; ++i, ++pos_) {
      // Each byte depends on its position alone, so reading again after a seek gives the same
      // bytes. Position 5 gives 'f' and position 26 gives 'a'.
      buf[i] = pos_ < 5 ? "%PDF-"[pos_] : static_cast<char>('a' + pos_ % 26);
    }
    return take;
  }
  base::Error write(const char*, std::size_t) override { return base::Error("read-only"); }
  base::Result<platform::FileInfo> stat() override {
    // The only use of measured_: the size claimed here need not agree with what read() delivers.
    return platform::FileInfo{true, false, measured_};
  }
  base::Error seek(std::int64_t offset) override {
    pos_ = offset;
    return {};
  }
  base::Error sync() override { return {}; }
  base::Error close() override { return {}; }

 private:
  std::int64_t measured_;
  std::int64_t actual_;
  std::int64_t pos_ = 0;
};

// Real files, but every file opened for reading is a ResizedFile of the sizes set.
class ResizedFiles : public platform::RealFiles {
 public:
  using RealFiles::RealFiles;
  // The path is ignored, so a test may name a file that does not exist. Each open makes a new file
  // at position 0 with the sizes set at that moment; changing them later affects only later opens.
  base::Result<std::unique_ptr<platform::File>> openRead(const std::string&) override {
    return std::unique_ptr<platform::File>(std::make_unique<ResizedFile>(measured, actual));
  }
  std::int64_t measured = 0;
  std::int64_t actual = 0;
};

class SubmitOnlineTest : public servicetest::OnlineTest {
 protected:
  // Queues the 202 reply, so it has to be called before the submission it answers. A test that
  // submits twice calls it twice.
  void accept(const std::string& body = R"({"job_id":"J9","status":"queued"})") {
    reply("POST", "/jobs", 202, body);
  }
  // The boundary named by a recorded request's content type.
  static std::string boundaryOf(const nlohmann::json& request) {
    std::string type = request["headers"].value("content-type", "");
    const std::string prefix = "multipart/form-data; boundary=";
    // A fatal assertion needs a function that returns void, so this one records the failure and
    // goes on. If the header is shorter than the prefix, substr throws.
    EXPECT_EQ(0u, type.rfind(prefix, 0)) << type;
    return type.substr(prefix.size());
  }
};

TEST_F(SubmitOnlineTest, UploadsOneFilePartWithItsExactLength) {
  // The quote in the name takes the escaping through a real request, not just through the framing
  // function.
  std::string path = dir.write("a\"b.pdf", "%PDF-1.7 tiny");
  accept();
  base::Result<service::JobResponse> job = service::submitJob(ctx(), config, path);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ("J9", job->JobID);
  nlohmann::json sent = sandbox.requests().at(0);
  EXPECT_EQ("POST", sent["method"]);
  EXPECT_EQ("/api/v1/jobs", sent["target"]);
  std::string boundary = boundaryOf(sent);
  ASSERT_EQ(60u, boundary.size());
  std::string want =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.pdf\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n%PDF-1.7 tiny\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(want, sent["body"]);
  // The declared length covers the framing as well as the 13 bytes of the file.
  EXPECT_EQ(std::to_string(want.size()), sent["headers"].value("content-length", ""));

  accept();
  ASSERT_TRUE(service::submitJob(ctx(), config, path));
  // The same file sent again must get another boundary.
  EXPECT_NE(boundary, boundaryOf(sandbox.requests().at(1)));
}

TEST_F(SubmitOnlineTest, SendsAFileReadInPiecesAsOneExactBody) {
  // Each number depends on the length so far: 9 characters give 71271, then 15 give 118785. The
  // text does not simply repeat, so a piece that is lost, doubled or out of order changes the
  // body.
  std::string content = "%PDF-1.7\n";
  while (content.size() < 60000) content += std::to_string(content.size() * 7919) + " ";
  std::string path = dir.write("pieces.pdf", content);
  accept();
  base::Result<service::JobResponse> job = service::submitJob(ctx(), config, path);
  ASSERT_TRUE(job) << job.error().message();
  nlohmann::json sent = sandbox.requests().at(0);
  std::string boundary = boundaryOf(sent);
  std::string want =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pieces.pdf\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      content + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(want, sent["body"]);
  EXPECT_EQ(std::to_string(want.size()), sent["headers"].value("content-length", ""));
}

// The length of the body goes out before its first byte: a file that changed size since it
// was measured ends the request before the body is complete, and the service makes no job.
TEST_F(SubmitOnlineTest, AFileThatChangesSizeWhileItIsSentIsNeverSubmitted) {
  const std::string grewBeyond = "PDF grew beyond 25 MB during upload";
  const std::int64_t mib = 1 << 20;
  struct Case {
    const char* name;
    std::int64_t measured;
    std::int64_t actual;
    std::string want;
  };
  // Growth past the upload limit has its own message, even from 10 measured bytes; growth below it
  // and shrinking have theirs. The 3 MiB rows differ by a single byte at the end of a long body,
  // the short rows near its start.
  const Case cases[] = {
      {"grew past the limit", 3 * mib, service::kMaxUploadBytes + 1, grewBeyond},
      {"grew past the limit from a few bytes", 10, service::kMaxUploadBytes + 1, grewBeyond},
      {"grew by one byte", 3 * mib, 3 * mib + 1, service::kGrewText},
      {"grew beyond its first bytes", 10, 11, service::kGrewText},
      {"shrank by one byte", 3 * mib, 3 * mib - 1, service::kShrankText},
      {"shrank within its first bytes", 2000, 500, service::kShrankText},
  };
  ResizedFiles files(p.random);
  // Only the files are replaced; environment, clock, transport and random source are those of the
  // fixture. The same files object gets new sizes for each case, so one context serves the whole
  // loop.
  platform::Platform os{files, p.env, p.clock, p.http, p.random};
  platform::Context resized = platform::Context::background(os);
  // No reply is queued in this test, so the sandbox's own count of available documents shows
  // whether a job was made.
  base::Result<service::UsageResponse> before = service::getUsage(ctx(), config);
  ASSERT_TRUE(before) << before.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files.measured = c.measured;
    files.actual = c.actual;
    base::Result<service::JobResponse> job = service::submitJob(resized, config, "/any/a.pdf");
    ASSERT_FALSE(job);
    EXPECT_EQ(c.want, job.error().message());
    // The body was never completed, so the error must not warn the caller that a job may exist.
    EXPECT_FALSE(service::mayHaveCreatedJob(job.error()));
  }
  for (const nlohmann::json& request : sandbox.requests()) {
    // The recorded requests include the usage lookup, so the check is for the method and not for
    // an empty list. The dump is cut to 300 characters to keep a large body out of the output.
    EXPECT_NE("POST", request["method"]) << request.dump().substr(0, 300);
  }
  base::Result<service::UsageResponse> after = service::getUsage(ctx(), config);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(before->AvailableDocuments, after->AvailableDocuments);

  // The same file at its measured size goes out whole.
  files.measured = files.actual = 3 * mib;
  // Shows that the failures above came from the differing sizes and not from the fake file or its
  // path.
  base::Result<service::JobResponse> job = service::submitJob(resized, config, "/any/a.pdf");
  ASSERT_TRUE(job) << job.error().message();
  after = service::getUsage(ctx(), config);
  ASSERT_TRUE(after) << after.error().message();
  // One completed upload uses up exactly one document.
  EXPECT_EQ(before->AvailableDocuments - 1, after->AvailableDocuments);
}

TEST_F(SubmitOnlineTest, UploadsAFileOfExactlyTwentyFiveMiB) {
  std::string path = dir.write("max.pdf", "");
  ASSERT_EQ(0, truncate(path.c_str(), service::kMaxUploadBytes));
  accept();
  base::Result<service::JobResponse> job = service::submitJob(ctx(), config, path);
  ASSERT_TRUE(job) << job.error().message();
  nlohmann::json sent = sandbox.requests().at(0);
  // A frame made here has another boundary than the one sent, but the same length. For max.pdf the
  // head is 171 bytes and the tail 68, so the body is 239 bytes longer than the file.
  std::size_t framing = service::multipartFrame(random, "max.pdf").head.size() +
                        service::multipartFrame(random, "max.pdf").tail.size();
  EXPECT_EQ(service::kMaxUploadBytes + static_cast<std::int64_t>(framing),
            sent["body_size"].get<std::int64_t>());
}

// An absent, an empty and a null job_id all give the same error, so a null must not surface as a
// type error from JSON parsing.
TEST_F(SubmitOnlineTest, RefusesAnAcceptedReplyWithoutJobID) {
  std::string path = dir.write("a.pdf", "x");
  for (const char* body :
       {R"({"status":"queued"})", R"({"job_id":"","status":"queued"})", R"({"job_id":null})"}) {
    SCOPED_TRACE(body);
    accept(body);
    base::Result<service::JobResponse> job = service::submitJob(ctx(), config, path);
    ASSERT_FALSE(job);
    EXPECT_EQ("accepted response did not include job_id", job.error().message());
  }
  // A status other than 202 is refused, yet the service may have made a job for it.
  reply("POST", "/jobs", 201, R"({"job_id":"J9"})");
  base::Result<service::JobResponse> job = service::submitJob(ctx(), config, path);
  ASSERT_FALSE(job);
  // The reply's body is quoted as received, and the added text warns that a job may exist although
  // the call failed.
  EXPECT_EQ(std::string(R"(API HTTP 201: {"job_id":"J9"})") + service::kMaybeAccepted,
            job.error().message());
}

TEST_F(SubmitOnlineTest, SendsAURLAsTheCallerWroteIt) {
  accept();
  const std::string url = "HTTPS://docs.example.test/a.pdf?x=1&y=<2>";
  base::Result<service::JobResponse> job = service::submitURL(ctx(), config, url);
  ASSERT_TRUE(job) << job.error().message();
  nlohmann::json sent = sandbox.requests().at(0);
  EXPECT_EQ(R"({"url":"HTTPS://docs.example.test/a.pdf?x=1\u0026y=\u003c2\u003e"})", sent["body"]);
  EXPECT_EQ("application/json", sent["headers"].value("content-type", ""));
}

class RetryOnlineTest : public servicetest::OnlineTest {
 protected:
  // Sets the job that retryJob looks up first; its retry_available and retry_url decide whether a
  // POST follows. The ID goes into the route unescaped and without /api/v1, although the recorded
  // target has both the prefix and %20.
  void current(const std::string& id, bool available, const std::string& retryURL) {
    nlohmann::json job = {{"job_id", id},
                          {"status", "failed"},
                          {"retry_available", available},
                          {"retry_url", retryURL}};
    reply("GET", "/jobs/" + id, 200, job.dump());
  }
};

TEST_F(RetryOnlineTest, PostsAnEmptyBodyToTheJobsRetryPath) {
  current("a b", true, "/api/v1/jobs/a%20b/retry");
  reply("POST", "/jobs/a b/retry", 202, R"({"job_id":"a b","status":"queued"})");
  base::Result<service::JobResponse> job = service::retryJob(ctx(), config, "a b");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ("queued", job->Status);
  nlohmann::json sent = sandbox.requests();
  // The order matters: the lookup comes first, and the retry is posted only after it.
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("GET", sent[0]["method"]);
  EXPECT_EQ("POST", sent[1]["method"]);
  EXPECT_EQ("/api/v1/jobs/a%20b/retry", sent[1]["target"]);
  EXPECT_EQ(0, sent[1]["body_size"]);
  // An empty POST still states its length, but names no content type because there is no content.
  EXPECT_EQ("0", sent[1]["headers"].value("content-length", ""));
  EXPECT_FALSE(sent[1]["headers"].contains("content-type"));
}

TEST_F(RetryOnlineTest, RefusesIneligibleJobsAndUnexpectedRetryURLsWithoutPosting) {
  struct Case {
    bool available;
    std::string retryURL;
    const char* want;
  };
  const std::string base = sandbox.baseURL();
  // The first row has a correct URL, so only the flag can cause its refusal. The others are marked
  // as available and fail on the URL: an absolute one, a query, a fragment, an empty one, and a
  // path without the base URL's /api/v1.
  const Case cases[] = {
      {false, "/api/v1/jobs/J1/retry",
       "job is not eligible for retry; inspect its status and document balance"},
      {true, base + "/jobs/J1/retry", "API returned an unexpected retry URL"},
      {true, "/api/v1/jobs/J1/retry?now=1", "API returned an unexpected retry URL"},
      {true, "/api/v1/jobs/J1/retry#x", "API returned an unexpected retry URL"},
      {true, "", "API returned an unexpected retry URL"},
      {true, "/jobs/J1/retry", "API returned an unexpected retry URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryURL);
    // Drops the requests of the previous row; otherwise the count below would grow with each
    // round.
    sandbox.reset();
    current("J1", c.available, c.retryURL);
    base::Result<service::JobResponse> job = service::retryJob(ctx(), config, "J1");
    ASSERT_FALSE(job);
    EXPECT_EQ(c.want, job.error().message());
    // The one request is the lookup, so nothing was posted.
    EXPECT_EQ(1u, sandbox.requests().size());
  }
}

TEST(ReadUpload, MeasuresAndHashesTheWholeFile) {
  testsupport::OfflinePlatform p;
  testsupport::TempDir dir;
  platform::Context ctx = platform::Context::background(p.os);
  base::Result<service::Upload> abc = service::readUpload(ctx, dir.write("abc.pdf", "abc"));
  ASSERT_TRUE(abc) << abc.error().message();
  EXPECT_EQ(3, abc->size);
  // The published SHA-256 of "abc".
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", abc->sha256);
  // 196613 bytes are three blocks of 64 KiB and 5 more, so reading in such blocks ends with a
  // short one.
  base::Result<service::Upload> big =
      service::readUpload(ctx, dir.write("big.pdf", std::string(3 * 65536 + 5, 'x')));
  ASSERT_TRUE(big);
  EXPECT_EQ(3 * 65536 + 5, big->size);
  EXPECT_NE(abc->sha256, big->sha256);
  // Hashed whole, the file is read on from where its first bytes end, as the upload sends it.
  EXPECT_EQ("abc", abc->firstBytes);
  char next = 0;
  // All three bytes are already in firstBytes, so the open file stands at its end. An upload sends
  // firstBytes and then the rest of the file, and must not send a byte twice.
  EXPECT_EQ(std::size_t{0}, *abc->file->read(&next, 1));
  EXPECT_EQ(service::kPDFHeaderWindow, big->firstBytes.size());
  // Hashing read to the end of the file, so a readable byte here shows that the position was moved
  // back. The assertion is fatal because the next check needs a byte that was really read.
  ASSERT_EQ(std::size_t{1}, *big->file->read(&next, 1));
  EXPECT_EQ('x', next);
  EXPECT_EQ(
      "PDF must be a regular file between 1 byte and 25 MB; the server also enforces 25 pages",
      service::readUpload(ctx, dir.write("empty.pdf", "")).error().message());
  EXPECT_FALSE(service::readUpload(ctx, dir.file("missing.pdf")));
}

}  // namespace
