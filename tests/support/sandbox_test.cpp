/*
 * Runs the sandbox as a separate process and checks from outside how it serves jobs, records
 * requests, handles connections and plays scripted faults. Ordinary exchanges go through
 * Sandbox::send; raw sockets are used where the exact bytes or the life of a connection matter,
 * and libcurl where decoding, certificates or streaming do. Jobs, credits, records and scripts
 * live in the sandbox process, so a test that starts its own begins from a fresh state. A script
 * has to be queued before the request it answers, and the records are read after the exchange and
 * indexed in order of arrival.
 */
#include "support/sandbox.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "support/certs.h"
#include "support/pdf_maker.h"

namespace testsupport {
namespace {

using nlohmann::json;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Returns a new list on each call, which callers may extend with a Content-Type line before
// sending.
std::vector<std::string> auth(const Sandbox& sandbox) {
  return {"Authorization: Bearer " + sandbox.apiKey()};
}

// What a plain socket reads from 127.0.0.1:port after sending the request, until the server
// closes the connection; "timed out" is set when it does not within the limit.
struct RawExchange {
  // Status line and header lines without the blank line that ends them; everything received when
  // no blank line arrived.
  std::string head;
  // The bytes after the blank line exactly as they came, with chunk framing and gzip coding still
  // in place.
  std::string body;
  bool timedOut = false;
};

// Reads until the connection ends, so the request must ask for that with "Connection: close" or
// meet a script that closes; otherwise the call waits out the limit. A refused connection throws,
// which callers can use as proof that nothing listens on the port.
RawExchange rawExchange(int port, const std::string& request) {
  RawExchange out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not compile
  // in a function that returns one.
  EXPECT_EQ(static_cast<ssize_t>(request.size()), write(fd, request.data(), request.size()));
  std::string data;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // The 30 s start anew with each piece, so they bound a silence and not the whole exchange.
    // Whatever arrived before the limit is still returned.
    if (poll(&pfd, 1, 30000) <= 0) {
      out.timedOut = true;
      break;
    }
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Zero is an orderly close and a negative value an error such as a reset; both end the reading
    // and keep the partial reply, which the tests of cut replies compare.
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // Without a blank line, end is npos: substr(0, npos) then puts all the data in head, and body is
  // left alone.
  size_t end = data.find("\r\n\r\n");
  out.head = data.substr(0, end);
  if (end != std::string::npos) out.body = data.substr(end + 4);
  return out;
}

// Offers gzip but does not decode it, so a test sees whether the sandbox compressed a body that
// the script did not ask to have compressed. The path is pasted into the request line unchanged,
// which also allows a full URL there.
RawExchange rawGet(int port, const std::string& path) {
  return rawExchange(port, "GET " + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n"
                               "Connection: close\r\n\r\n");
}

// A multipart/form-data body with one part "file".
std::string uploadBody(const std::string& quotedName, const std::string& data,
                       const std::string& field = "file") {
  // The name goes between the quotes as given, so a caller writes its own backslash escapes. The
  // boundary appears here and in kUploadType and must be the same in both, or the sandbox finds no
  // part.
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         quotedName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
         "\r\n--b0undary--\r\n";
}

// Names the boundary that uploadBody writes between its parts; the two change together.
const char* kUploadType = "Content-Type: multipart/form-data; boundary=b0undary";

// For uploads that must be accepted. A status other than 202 is recorded as a failure and the body
// still parsed, which throws if it is not JSON; tests of refusals therefore call Sandbox::send
// themselves.
json upload(const Sandbox& sandbox, const std::string& name, const std::string& data) {
  auto headers = auth(sandbox);
  headers.push_back(kUploadType);
  SandboxReply reply = sandbox.send("POST", "/api/v1/jobs", headers, uploadBody(name, data));
  EXPECT_EQ(202, reply.status) << reply.body;
  return json::parse(reply.body);
}

// A wrong status fails the test but does not stop it: the reply is parsed and returned all the
// same, and a body that is not JSON throws.
json getJSON(const Sandbox& sandbox, const std::string& path, long wantStatus = 200) {
  SandboxReply reply = sandbox.send("GET", path, auth(sandbox));
  EXPECT_EQ(wantStatus, reply.status) << path << ": " << reply.body;
  return json::parse(reply.body);
}

// The Content-Type line is added only along with a body, so a retry, which has none, is sent
// without either.
json postJSON(const Sandbox& sandbox, const std::string& path, long wantStatus,
              const std::string& body = "") {
  auto headers = auth(sandbox);
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  SandboxReply reply = sandbox.send("POST", path, headers, body);
  EXPECT_EQ(wantStatus, reply.status) << path << ": " << reply.body;
  return json::parse(reply.body);
}

// Works with the reply to a submission as well as with a later status reply, since both carry
// "job_id".
std::string jobPath(const json& job) { return "/api/v1/jobs/" + job["job_id"].get<std::string>(); }

// GET through libcurl with gzip offered and decoded, or with certificate checks against `ca`.
struct CurlResult {
  // Transport outcome; a certificate or name that fails its check shows here and not in status.
  CURLcode code = CURLE_OK;
  // Stays 0 when no HTTP reply arrived, as after a failed TLS handshake.
  long status = 0;
  std::string body;
};

// Must return the full count it was given: libcurl takes a smaller number as a write error and
// aborts the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

CurlResult curlGet(const std::string& url, const std::string& ca = "") {
  CurlResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps proxy settings in the environment from diverting requests meant for the loopback
  // address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Makes libcurl verify against the test authority in place of its default bundle. Peer and host
  // name checks are on by default and stay on, so CURLE_OK means that both passed.
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  // Hands appendTo the address of the local result, which is filled during curl_easy_perform,
  // before the function returns.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  result.code = curl_easy_perform(curl);
  // Has to come before the cleanup, which frees the handle that holds the status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  return result;
}

TEST(SandboxProcess, PrintsItsAddressAndStopsWhenDestroyed) {
  // Held by pointer so that the test can destroy it halfway and then look at the port it leaves.
  auto sandbox = std::make_unique<Sandbox>();
  EXPECT_TRUE(std::regex_match(sandbox->url(), std::regex(R"(http://127\.0\.0\.1:\d+)")))
      << sandbox->url();
  EXPECT_EQ("sandbox-demo-key", sandbox->apiKey());
  EXPECT_EQ(200, sandbox->send("GET", "/api/v1/usage", auth(*sandbox)).status);
  // Read before the reset, because url() belongs to the object that is about to go.
  int port = portOf(sandbox->url());
  sandbox.reset();
  // The exception comes from the failed connect in rawExchange, so the listener must be gone by
  // the time the destructor has returned.
  EXPECT_THROW(rawGet(port, "/api/v1/usage"), std::runtime_error);
}

TEST(SandboxProcess, ListensOnTheIPv6Loopback) {
  Sandbox sandbox({"--host", "::1"});
  // An IPv6 address is written in brackets in a URL, to keep its colons apart from the one before
  // the port.
  EXPECT_TRUE(std::regex_match(sandbox.url(), std::regex(R"(http://\[::1\]:\d+)")))
      << sandbox.url();
  EXPECT_EQ(200, sandbox.send("GET", "/api/v1/usage", auth(sandbox)).status);
}

TEST(SandboxProcess, ServesHTTPSWithATestCertificate) {
  TestCertificates certs = makeTestCertificates();
  Sandbox sandbox({"--cert", certs.serverCert(), "--key", certs.serverKey()});
  // An ASSERT, since the port taken from this URL is used in the rest of the test.
  ASSERT_TRUE(std::regex_match(sandbox.url(), std::regex(R"(https://localhost:\d+)")))
      << sandbox.url();
  std::string port = std::to_string(portOf(sandbox.url()));
  // The certificate has to hold for the DNS name and for the IP address, which TLS clients match
  // against different entries of it.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    CurlResult result =
        curlGet(std::string("https://") + host + ":" + port + "/api/v1/usage", certs.caCert());
    EXPECT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
    // No key is sent, so 401 is the expected answer; getting any HTTP status shows that the
    // handshake succeeded.
    EXPECT_EQ(401, result.status);
  }
  // The control requests go over the same TLS listener.
  EXPECT_EQ(2u, sandbox.requests().size());
}

// A sandbox that cannot use its arguments must make the constructor throw instead of running with
// defaults. The rows cover an unknown flag, a word for a number, a negative value, zeros, a value
// that is too large and certificate files that do not exist.
TEST(SandboxProcess, RefusesBadFlags) {
  EXPECT_THROW(Sandbox({"--bogus", "1"}), std::runtime_error);
  EXPECT_THROW(Sandbox({"--job-ms", "soon"}), std::runtime_error);
  EXPECT_THROW(Sandbox({"--keep-alive-s", "-1"}), std::runtime_error);
  EXPECT_THROW(Sandbox({"--workers", "0"}), std::runtime_error);
  EXPECT_THROW(Sandbox({"--read-timeout-s", "0"}), std::runtime_error);
  EXPECT_THROW(Sandbox({"--write-timeout-s", "3601"}), std::runtime_error);
  EXPECT_THROW(Sandbox({"--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"}),
               std::runtime_error);
}

TEST(SandboxService, AcceptsOnlyTheConfiguredBearerKey) {
  Sandbox sandbox({"--api-key", "k-123"});
  EXPECT_EQ("k-123", sandbox.apiKey());
  struct Case {
    std::vector<std::string> headers;
    long want;
  };
  // "k-1234" begins with the configured key, so a comparison of prefixes would let it in. The
  // default key must stop working once another is configured, and the bare key without "Bearer" is
  // refused too.
  const Case cases[] = {
      {{}, 401},
      {{"Authorization: Bearer sandbox-demo-key"}, 401},
      {{"Authorization: Bearer k-1234"}, 401},
      {{"Authorization: k-123"}, 401},
      {{"Authorization: Bearer k-123"}, 200},
  };
  for (const Case& c : cases) {
    // The first case has no headers, so headers[0] must not be read for it.
    SCOPED_TRACE(c.headers.empty() ? "no header" : c.headers[0]);
    SandboxReply reply = sandbox.send("GET", "/api/v1/usage", c.headers);
    EXPECT_EQ(c.want, reply.status);
    if (c.want == 401) {
      EXPECT_EQ(R"({"error":"invalid API key"})", reply.body);
    }
  }
}

TEST(SandboxService, JobGoesFromQueuedThroughProcessingToCompleted) {
  Sandbox sandbox({"--job-ms", "0"});
  // Holds one "/Type /Page" and one "/Type /Pages"; the page tree must not be counted, hence the
  // single page expected below.
  const std::string pdf = "%PDF-1.7\n1 0 obj << /Type /Page >>\n2 0 obj << /Type /Pages >>\n";
  // The "reads-2" in the name makes the first two status reads answer "processing" even though the
  // job time is zero; the third finds the job completed.
  json job = upload(sandbox, "report-reads-2.pdf", pdf);
  const std::string id = job["job_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("job_[0-9a-f]{16}"))) << id;
  EXPECT_EQ("queued", job["status"]);
  EXPECT_EQ("report-reads-2.pdf", job["original_filename"]);
  EXPECT_EQ(1, job["pages"]);
  EXPECT_EQ("/api/v1/jobs/" + id, job["status_url"]);
  EXPECT_FALSE(job.contains("download_url"));
  EXPECT_FALSE(job["retry_available"]);
  // Asking for the artifact too early is a conflict and not a missing page. It does not count as a
  // status read either: two "processing" answers still follow.
  EXPECT_EQ(409, sandbox.send("GET", jobPath(job) + "/pdf", auth(sandbox)).status);

  EXPECT_EQ("processing", getJSON(sandbox, jobPath(job))["status"]);
  EXPECT_EQ("processing", getJSON(sandbox, jobPath(job))["status"]);
  // The third status read, after the two that the name asks for.
  json done = getJSON(sandbox, jobPath(job));
  EXPECT_EQ("completed", done["status"]);
  EXPECT_EQ(id, done["job_id"]);
  EXPECT_EQ("/api/v1/jobs/" + id + "/pdf", done["download_url"]);
  EXPECT_EQ("remediated_pdf", done["artifact_kind"]);
  EXPECT_EQ("PDF/UA-1", done["verification"]["standard"]);
  EXPECT_EQ(json({{"credits_reserved", 1}, {"credits_returned", 0}}), done["cost"]);
  EXPECT_EQ(json({{"engine", "sandbox"}, {"attempt", 1}}), done["processing"]);
  EXPECT_FALSE(done.contains("retry_url"));
  EXPECT_FALSE(done.contains("error"));

  // Not const, because operator[] on the header map needs a mutable map. A missing header then
  // reads as an empty value and fails the comparison.
  SandboxReply artifact = sandbox.send("GET", jobPath(job) + "/pdf", auth(sandbox));
  EXPECT_EQ(200, artifact.status);
  EXPECT_EQ("application/pdf", artifact.headers["content-type"]);
  // The artifact is the upload byte for byte with one comment line added, so a test can tell it
  // from its source and still predict it exactly.
  EXPECT_EQ(pdf + "\n% remediated by tagmend-sandbox\n", artifact.body);

  EXPECT_EQ(404, sandbox.send("GET", "/api/v1/jobs/job_0000000000000000", auth(sandbox)).status);
  EXPECT_EQ(R"({"error":"job not found"})",
            sandbox.send("GET", "/api/v1/jobs/nope/pdf", auth(sandbox)).body);
}

// The pages of an upload are qpdf's count; a document over the page limit is refused at its
// submission with nothing reserved, and one that opens only with a password fails, its credit
// returned.
TEST(SandboxService, ReadsEachUploadAsAServiceWould) {
  Sandbox sandbox({"--job-ms", "0", "--max-pages", "3"});
  // Asks the sandbox anew on each call, so each use sees the balance of that moment.
  auto available = [&] {
    return getJSON(sandbox, "/api/v1/usage")["available_documents"].get<int64_t>();
  };
  EXPECT_EQ(3, getJSON(sandbox, "/api/v1/usage")["standard_document"]["max_pages"]);
  // The later checks are relative to this figure and do not depend on how many credits a new
  // sandbox has.
  const int64_t before = available();

  testsupport::PDFShape three;
  three.pages = 3;
  json job = upload(sandbox, "three.pdf", testsupport::makePDF(three));
  EXPECT_EQ(3, job["pages"]);
  // A document costs one credit whatever its page count: three pages take the balance from before
  // to before - 1.
  EXPECT_EQ(before - 1, available());

  testsupport::PDFShape four;
  four.pages = 4;
  // Sent by hand because upload() expects 202.
  auto headers = auth(sandbox);
  headers.push_back(kUploadType);
  SandboxReply refused = sandbox.send("POST", "/api/v1/jobs", headers,
                                      uploadBody("four.pdf", testsupport::makePDF(four)));
  EXPECT_EQ(422, refused.status);
  EXPECT_EQ(R"({"error":"document has 4 pages; the standard document takes at most 3"})",
            refused.body);
  // Still one credit down, from three.pdf; the refusal took nothing.
  EXPECT_EQ(before - 1, available());

  testsupport::PDFShape locked;
  locked.userPassword = "secret";
  locked.ownerPassword = "owner";
  // The submission itself is accepted with 202; the failure shows only when the status is read.
  json lockedJob = upload(sandbox, "locked.pdf", testsupport::makePDF(locked));
  json read = getJSON(sandbox, jobPath(lockedJob));
  EXPECT_EQ("failed", read["status"]);
  EXPECT_EQ("The document is password-protected: it could not be opened", read["error"]);
  EXPECT_EQ(1, read["cost"]["credits_returned"]);
  // One credit was reserved for locked.pdf and one returned, so three.pdf still accounts for the
  // whole difference.
  EXPECT_EQ(before - 1, available());
}

TEST(SandboxService, JobStaysInProgressForTheJobTime) {
  // Ten minutes, far longer than the test runs, so the job cannot end by itself between the
  // submission and the two requests.
  Sandbox sandbox({"--job-ms", "600000"});
  json job = upload(sandbox, "report.pdf", "%PDF-1.4\n");
  EXPECT_EQ("processing", getJSON(sandbox, jobPath(job))["status"]);
  EXPECT_EQ(409, sandbox.send("GET", jobPath(job) + "/pdf", auth(sandbox)).status);
}

TEST(SandboxService, ReservedWordsChooseTheOutcome) {
  Sandbox sandbox({"--job-ms", "0"});
  // One flag, retry, stands for three things that go together in these outcomes: retry_available,
  // the presence of retry_url, and the credit being returned.
  struct Case {
    const char* name;
    const char* status;
    const char* artifactSuffix;  // nullptr: no artifact
    bool retry;
    bool error;
  };
  const char* remediated = "\n% remediated by tagmend-sandbox\n";
  const char* review = "\n% review copy from tagmend-sandbox: needs human review\n";
  // The words are found within the name and in any case, as "scan-FAIL" and "scan-Fail-Silent"
  // show. "wrongcase" gives the status a capital letter but completes like a plain job, artifact
  // included, so that a client can be tried with unexpected spelling. "stuck" stays in progress
  // even with a job time of zero.
  const Case cases[] = {
      {"plain.pdf", "completed", remediated, false, false},
      {"scan-FAIL.pdf", "failed", nullptr, true, true},
      {"scan-Fail-Silent.pdf", "failed", nullptr, true, false},
      {"needs-review.pdf", "needs_human_review", review, true, false},
      {"x-review-noartifact.pdf", "needs_human_review", nullptr, true, false},
      {"wrongcase.pdf", "Completed", remediated, false, false},
      {"stuck.pdf", "processing", nullptr, false, false},
  };
  const std::string data = "%PDF-1.4 body\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json job = upload(sandbox, c.name, data);
    // One read is enough: with a job time of zero the job has its final answer at once.
    json read = getJSON(sandbox, jobPath(job));
    EXPECT_EQ(c.status, read["status"]);
    EXPECT_EQ(c.retry, read["retry_available"]);
    EXPECT_EQ(c.retry, read.contains("retry_url"));
    if (c.retry) {
      EXPECT_EQ(jobPath(job) + "/retry", read["retry_url"]);
    }
    EXPECT_EQ(c.retry ? 1 : 0, read["cost"]["credits_returned"]);
    EXPECT_EQ(c.error, read.contains("error"));
    // The silent failure has the same status but no "error" member, so the message is compared
    // only where one is expected.
    if (c.error) {
      EXPECT_EQ("The document could not be remediated: its structure is damaged", read["error"]);
    }
    EXPECT_EQ(c.artifactSuffix != nullptr, read.contains("download_url"));
    SandboxReply pdf = sandbox.send("GET", jobPath(job) + "/pdf", auth(sandbox));
    if (c.artifactSuffix) {
      EXPECT_EQ(200, pdf.status);
      EXPECT_EQ(data + c.artifactSuffix, pdf.body);
      // Compares pointers and not text, which works because the table holds the very pointers
      // remediated and review.
      EXPECT_EQ(c.artifactSuffix == review ? "review_pdf" : "remediated_pdf",
                read["artifact_kind"]);
    } else {
      EXPECT_EQ(409, pdf.status);
      EXPECT_EQ(R"({"error":"job has no artifact"})", pdf.body);
    }
  }
}

TEST(SandboxService, UploadKeepsTheFileNameAndCountsPages) {
  Sandbox sandbox({"--job-ms", "0"});
  // quotedName is what stands between the quotes on the wire, wantName what the sandbox must
  // report after undoing the backslash escapes.
  struct Case {
    const char* quotedName;
    const char* wantName;
    std::string data;
    int pages;
  };
  // The page markers count with or without a space and next to other tokens, and "/Pages" does not
  // count: the second row has "/Type /Page" and "/Type/Page", so 2; the third has three such
  // markers after its "/Type/Pages", so 3. Data without a marker counts as one page.
  const Case cases[] = {
      {R"(a \"quoted\" name.pdf)", R"(a "quoted" name.pdf)", "no pages here", 1},
      {R"(back\\slash.pdf)", R"(back\slash.pdf)", "/Type /Page /Type/Page /Type /Pages", 2},
      {"", "document.pdf", "/Type/Pages /Type /Page\n/Type /Page>>/Type/Page", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantName);
    json job = upload(sandbox, c.quotedName, c.data);
    EXPECT_EQ(c.wantName, job["original_filename"]);
    EXPECT_EQ(c.pages, job["pages"]);
  }
}

TEST(SandboxService, RejectsBadSubmissions) {
  Sandbox sandbox;
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    long want;
  };
  // The limit is inclusive and applies to the file, not to the request: 25 * 1024 * 1024 =
  // 26214400 bytes are accepted although the multipart lines make the body longer, and one byte
  // more is refused with 413.
  const Case cases[] = {
      {"no file part", kUploadType, uploadBody("a.pdf", "%PDF", "other"), 400},
      {"empty file", kUploadType, uploadBody("a.pdf", ""), 400},
      {"file over 25 MiB", kUploadType, uploadBody("a.pdf", std::string(26214401, 'p')), 413},
      {"file of 25 MiB", kUploadType, uploadBody("a.pdf", std::string(26214400, 'p')), 202},
      {"JSON without url", "Content-Type: application/json", R"({"link":"https://x/a.pdf"})", 400},
      {"url of another scheme", "Content-Type: application/json", R"({"url":"ftp://x/a.pdf"})",
       400},
      {"not JSON", "Content-Type: application/json", "{", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto headers = auth(sandbox);
    headers.push_back(c.contentType);
    SandboxReply reply = sandbox.send("POST", "/api/v1/jobs", headers, c.body);
    EXPECT_EQ(c.want, reply.status) << reply.body;
    json body = json::parse(reply.body);
    // A refusal carries an "error" member and an accepted job carries none, so one comparison
    // covers both kinds of row.
    EXPECT_EQ(c.want != 202, body.contains("error")) << reply.body;
  }
}

TEST(SandboxService, URLJobNamesItsFileAndYieldsAValidPDF) {
  Sandbox sandbox({"--job-ms", "0"});
  struct Case {
    const char* url;
    const char* name;
  };
  // The name is the last segment of the path, with query and fragment dropped and percent escapes
  // left as they are: "Annual%20Report.pdf" keeps its "%20". A URL with no such segment gives
  // "document.pdf", and the scheme may be in capitals.
  const Case cases[] = {
      {"https://example.org/files/Annual%20Report.pdf?download=1#p2", "Annual%20Report.pdf"},
      {"HTTP://example.org/", "document.pdf"},
      {"https://example.org", "document.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    json job = postJSON(sandbox, "/api/v1/jobs", 202, json({{"url", c.url}}).dump());
    EXPECT_EQ(c.name, job["original_filename"]);
    EXPECT_EQ(1, job["pages"]);
  }

  // A URL job has no uploaded bytes to send back, so the sandbox supplies a PDF of its own; its
  // structure is checked by hand from here on.
  json job = postJSON(sandbox, "/api/v1/jobs", 202, R"({"url":"https://example.org/a.pdf"})");
  EXPECT_EQ("completed", getJSON(sandbox, jobPath(job))["status"]);
  std::string pdf = sandbox.send("GET", jobPath(job) + "/pdf", auth(sandbox)).body;
  // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
  // The same idiom is used throughout.
  ASSERT_EQ(0u, pdf.rfind("%PDF-1.", 0));
  // Every cross-reference entry points at its object, and startxref at the table.
  size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(std::string::npos, startxref);
  // "startxref\n" is 10 characters long, and std::stoul stops at the line end after the number.
  // The result is an offset from the start of the file.
  size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(0u, pdf.compare(xref, 5, "xref\n"));
  std::smatch header;
  // A named copy, because the match results hold iterators into it and header is still read below.
  std::string table = pdf.substr(xref);
  ASSERT_TRUE(std::regex_search(table, header, std::regex(R"(xref\n0 (\d+)\n)")));
  // The count includes entry 0, which heads the list of free objects and points at nothing; the
  // loop therefore starts at 1. At least 4 means three real objects or more.
  int count = std::stoi(header[1]);
  EXPECT_GE(count, 4);
  // The first entry follows the matched header line: "xref\n0 5\n", for example, is 9 bytes long,
  // so the entries begin at xref + 9.
  size_t entries = xref + static_cast<size_t>(header.length(0));
  for (int object = 1; object < count; ++object) {
    // Entries have a fixed width: 10 digits, a space, 5 digits, a space, one letter and a two-byte
    // line end make 20. The entry of object 3 is therefore 60 bytes past the first, and a shorter
    // line end would shift all the later ones.
    std::string entry = pdf.substr(entries + 20 * static_cast<size_t>(object), 20);
    ASSERT_TRUE(std::regex_match(entry, std::regex(R"(\d{10} 00000 n \n)"))) << entry;
    std::string expected = std::to_string(object) + " 0 obj";
    // The ten digits are read as a decimal number in spite of leading zeros, and the text at that
    // offset must be the object's own header, such as "3 0 obj".
    EXPECT_EQ(0, pdf.compare(std::stoul(entry.substr(0, 10)), expected.size(), expected))
        << "object " << object;
  }
  EXPECT_NE(std::string::npos, pdf.find("%%EOF"));
  // The space after "/Page" keeps the page tree's "/Pages" from satisfying the search.
  EXPECT_NE(std::string::npos, pdf.find("/Type /Page "));
}

TEST(SandboxService, CreditsAreReservedReturnedAndExhausted) {
  Sandbox sandbox({"--job-ms", "0"});
  json usage = getJSON(sandbox, "/api/v1/usage");
  // Compares the whole object, so a member added or dropped shows as well. A new sandbox has 100
  // annual and 10 purchased credits, together 110.
  EXPECT_EQ(json::parse(R"({"pricing_model":"annual_plus_purchased","annual_remaining":100,
      "purchased_remaining":10,"available_documents":110,"annual_term_end":"2027-12-31",
      "standard_document":{"max_pages":25,"max_bytes":26214400},
      "automatic_overage_charges":false})"),
            usage);

  // Two credits are reserved here; one comes back with the failure, so 99 annual credits are left.
  json completed = upload(sandbox, "ok.pdf", "%PDF");
  json failed = upload(sandbox, "fail.pdf", "%PDF");
  // The failed job's credit comes back as soon as it has ended, without a status read.
  EXPECT_EQ(99, getJSON(sandbox, "/api/v1/usage")["annual_remaining"]);
  EXPECT_EQ(json({{"error", "job is not eligible for retry"}}),
            postJSON(sandbox, jobPath(completed) + "/retry", 409));
  EXPECT_EQ("failed", getJSON(sandbox, jobPath(failed))["status"]);

  // A retry reserves a credit again and counts as attempt 2, which is why credits_returned goes
  // back to 0.
  json retried = postJSON(sandbox, jobPath(failed) + "/retry", 202);
  EXPECT_EQ("queued", retried["status"]);
  EXPECT_EQ(2, retried["processing"]["attempt"]);
  EXPECT_EQ(0, retried["cost"]["credits_returned"]);
  EXPECT_FALSE(retried["retry_available"]);
  // The file name is the same, so the second attempt fails too and returns its credit. The annual
  // balance is back at 99, the number of jobs that the first loop below submits.
  EXPECT_EQ(1, getJSON(sandbox, jobPath(failed))["cost"]["credits_returned"]);
  EXPECT_EQ(404, sandbox.send("POST", "/api/v1/jobs/job_none/retry", auth(sandbox)).status);

  // Spend the rest, annual first, then purchased.
  for (int i = 0; i < 99; ++i) postJSON(sandbox, "/api/v1/jobs", 202, R"({"url":"http://x/a"})");
  // 99 jobs have used up the annual credits and left the 10 purchased ones untouched, which proves
  // the order of spending.
  usage = getJSON(sandbox, "/api/v1/usage");
  EXPECT_EQ(0, usage["annual_remaining"]);
  EXPECT_EQ(10, usage["purchased_remaining"]);
  // Takes the purchased credits to 0; the next submission must be refused.
  for (int i = 0; i < 10; ++i) postJSON(sandbox, "/api/v1/jobs", 202, R"({"url":"http://x/a"})");
  EXPECT_EQ(json({{"error", "no document credits available"}}),
            postJSON(sandbox, "/api/v1/jobs", 402, R"({"url":"http://x/a"})"));
  // A retry needs a credit like a new job, so a job that may be retried is refused while none is
  // left.
  EXPECT_EQ(json({{"error", "no document credits available"}}),
            postJSON(sandbox, jobPath(failed) + "/retry", 402));
  EXPECT_EQ(0, getJSON(sandbox, "/api/v1/usage")["available_documents"]);
}

TEST(SandboxRecord, RecordsServiceRequestsButNotControlOnes) {
  Sandbox sandbox;
  // None of these requests has a key. They are recorded all the same, because recording does not
  // depend on the answer.
  sandbox.send("GET", "/api/v1/usage?a=1&b=%20", {"X-Twice: one", "X-Twice: two"});
  // "é" takes two bytes and \xff is not valid UTF-8, so the text checks both a character that must
  // be kept and a byte that must be replaced.
  sandbox.send("POST", "/anything", {"Content-Type: text/plain"}, "caf\xc3\xa9 \xff!");
  sandbox.send("PUT", "/big", {}, std::string(100000, 'b'));
  // Goes through the control interface, so it must not show up among the records; it also leaves a
  // script for the check after clearRequests().
  sandbox.script({{"path", "/x"}});

  json requests = sandbox.requests();
  ASSERT_EQ(3u, requests.size()) << requests.dump();
  EXPECT_EQ("GET", requests[0]["method"]);
  EXPECT_EQ("/api/v1/usage?a=1&b=%20", requests[0]["target"]);
  // Repeated headers are joined with a comma and a space, in the order sent.
  EXPECT_EQ("one, two", requests[0]["headers"]["x-twice"]);
  EXPECT_TRUE(requests[0]["headers"].contains("host"));
  EXPECT_FALSE(requests[0]["headers"].contains("content-length"));
  // Only headers that the client sent belong in the record, not values the server side adds about
  // the connection.
  EXPECT_FALSE(requests[0]["headers"].contains("remote_addr"));
  EXPECT_EQ("", requests[0]["body"]);
  EXPECT_EQ(0, requests[0]["body_size"]);

  EXPECT_EQ("POST", requests[1]["method"]);
  EXPECT_EQ("text/plain", requests[1]["headers"]["content-type"]);
  EXPECT_EQ("caf\xc3\xa9 \xef\xbf\xbd!", requests[1]["body"]);
  // Counts the bytes received: 3 for "caf", 2 for "é", then a space, the invalid byte and "!",
  // together 8. The recorded text is longer, because the replacement character takes three bytes.
  EXPECT_EQ(8, requests[1]["body_size"]);

  // The recorded text stops at 64 KiB while body_size gives the full length, so a test of large
  // bodies has to compare the size.
  EXPECT_EQ(65536u, requests[2]["body"].get<std::string>().size());
  EXPECT_EQ(100000, requests[2]["body_size"]);

  // Forgetting the requests keeps the script; a reset drops both.
  sandbox.clearRequests();
  EXPECT_EQ(0u, sandbox.requests().size());
  // 200 without a key can come only from the script queued earlier, which has thus outlived
  // clearRequests(). This use consumes it.
  EXPECT_EQ(200, sandbox.send("GET", "/x").status);
  sandbox.script({{"path", "/x"}});
  sandbox.reset();
  EXPECT_EQ(0u, sandbox.requests().size());
  // The second script is gone, so the request reaches the ordinary key check.
  EXPECT_EQ(401, sandbox.send("GET", "/x").status);
}

// One connection to 127.0.0.1:port, used for requests one after another.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here by hand.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawConnection() { close(fd_); }
  // The object owns its descriptor; a copy would close the same number a second time, perhaps
  // after another socket had taken it.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // "127.0.0.1:PORT" of this end.
  std::string localAddress() const {
    // The system chose this port at connect, and the sandbox sees it as the peer's address, so the
    // result can be compared with its records. It has to be read while the socket is open.
    sockaddr_in address{};
    socklen_t len = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // Sends a GET and reads its reply up to the end its Content-Length gives; the status line,
  // or empty when the connection ended first.
  std::string get(const std::string& path) {
    // HTTP/1.1 keeps a connection open unless told otherwise; leaving out "Connection: close" is
    // what allows the next get().
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it, SIGPIPE
    // would end the whole test program.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return "";
    }
    std::string data;
    for (;;) {
      // Searched again after each piece, since the blank line may be split between two reads.
      std::size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::smatch length;
        std::string head = data.substr(0, end);
        // The end must come from the length, because the connection does not close after the
        // reply. With the blank line at end, the reply is complete at end + 4 + length bytes. The
        // match refers into head, which therefore has to be a named string.
        if (std::regex_search(head, length, std::regex("Content-Length: (\\d+)")) &&
            data.size() >= end + 4 + std::stoul(length[1])) {
          return head.substr(0, head.find("\r\n"));
        }
      }
      if (!readMore(data)) return "";
    }
  }
  // True when the server closes the connection before sending anything more.
  bool closedByServer() {
    std::string data;
    return !readMore(data) && data.empty();
  }

 private:
  // Adds what one read delivers, which may be part of a reply or several pieces at once. False
  // means that nothing was added: 30 s of silence, the end of the connection or an error.
  bool readMore(std::string& data) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, 30000) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
};

TEST(SandboxService, ServesATargetInAbsoluteFormAsItsPath) {
  Sandbox sandbox;
  int port = portOf(sandbox.url());
  std::string origin = "https://localhost:" + std::to_string(port);
  // A usual client sends only the path, so the full URL is written into the request line through
  // rawGet. The 401 shows that the path was recognised and reached the key check.
  EXPECT_EQ(0u, rawGet(port, origin + "/api/v1/usage").head.rfind("HTTP/1.1 401", 0));
  sandbox.script({{"path", "/scripted"}, {"body", "as scripted"}});
  // Scripts match on the path alone: scheme, host and query do not matter, and the scheme may be
  // in capitals.
  EXPECT_EQ("as scripted", rawGet(port, "HTTP://localhost/scripted?x=1").body);
  json requests = sandbox.requests();
  ASSERT_EQ(2u, requests.size());
  // The record keeps the target as it was sent, not the path taken out of it.
  EXPECT_EQ(origin + "/api/v1/usage", requests[0]["target"]);
}

TEST(SandboxConnections, RecordWhichConnectionEachRequestCameOn) {
  Sandbox sandbox;
  {
    // The inner block ends this connection before the second sandbox is started.
    RawConnection connection(portOf(sandbox.url()));
    // More requests than the HTTP library keeps a connection for by default.
    for (int i = 0; i < 12; ++i) {
      ASSERT_EQ("HTTP/1.1 401 Unauthorized", connection.get("/api/v1/usage")) << i;
    }
    // Goes out on a connection of its own, which gives the thirteenth record a different address
    // to compare.
    sandbox.send("GET", "/api/v1/usage");
    json requests = sandbox.requests();
    ASSERT_EQ(13u, requests.size());
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(connection.localAddress(), requests[i]["connection"]) << i;
    }
    EXPECT_NE(requests[0]["connection"], requests[12]["connection"]);
    EXPECT_EQ(0u, requests[12]["connection"].get<std::string>().rfind("127.0.0.1:", 0));
  }
  Sandbox ipv6({"--host", "::1"});
  ipv6.send("GET", "/x");
  // IPv6 peers are recorded with brackets, which keeps the port separable from the address.
  EXPECT_EQ(0u, ipv6.requests().at(0)["connection"].get<std::string>().rfind("[::1]:", 0));
}

// A connection kept open holds a worker: 40 of them, as a client with 32 files in flight and
// its neighbours keep, are all served at once, and the control requests still come through.
// Idle connections never close here, so a pool too small would leave one unanswered.
TEST(SandboxConnections, ServesAsManyKeptConnectionsAsItHasWorkers) {
  Sandbox sandbox({"--keep-alive-s", "3600"});
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 40; ++i) {
    connections.push_back(std::make_unique<RawConnection>(portOf(sandbox.url())));
    // The earlier connections are all still open at this point, so an answer to number i means
    // that i + 1 of them are held at once.
    ASSERT_EQ("HTTP/1.1 401 Unauthorized", connections.back()->get("/api/v1/usage")) << i;
  }
  EXPECT_EQ(40u, sandbox.requests().size());
  // Each connection is still served.
  for (auto& connection : connections) {
    EXPECT_EQ("HTTP/1.1 401 Unauthorized", connection->get("/api/v1/usage"));
  }
  // With fewer workers than connections, the last ones wait: none is refused.
  Sandbox small({"--keep-alive-s", "0", "--workers", "2"});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(401, small.send("GET", "/api/v1/usage").status);
}

// An idle connection is closed after the keep-alive time; a new one that is slow to send its
// first request, as a client on a busy machine may be, is served all the same.
TEST(SandboxConnections, ClosesAnIdleConnectionAfterTheKeepAliveTime) {
  Sandbox sandbox({"--keep-alive-s", "0"});
  RawConnection connection(portOf(sandbox.url()));
  // Longer than the keep-alive time of zero, so a sandbox that applied that time to a new
  // connection would have closed this one already.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ("HTTP/1.1 401 Unauthorized", connection.get("/api/v1/usage"));
  EXPECT_TRUE(connection.closedByServer());
}

// The open connections are listed until the sandbox closes its end, whichever side ends them.
// (The control request's own is listed too, and those of earlier ones may be: their client
// closed them, and the sandbox closes its end once it notices.)
TEST(SandboxConnections, ListTheConnectionsOpenNow) {
  Sandbox sandbox;
  // Fetches a new list for each question, as the set of connections changes between calls.
  auto listed = [&](const std::string& connection) {
    json open = sandbox.connections();
    return std::find(open.begin(), open.end(), connection) != open.end();
  };
  // Held by pointer so that this end can be closed on demand while the other connection stays.
  auto kept = std::make_unique<RawConnection>(portOf(sandbox.url()));
  RawConnection other(portOf(sandbox.url()));
  // A connect can succeed before the sandbox has accepted the connection. An answered request
  // proves that it has, so both must be in the list from here on.
  ASSERT_EQ("HTTP/1.1 401 Unauthorized", kept->get("/api/v1/usage"));
  ASSERT_EQ("HTTP/1.1 401 Unauthorized", other.get("/api/v1/usage"));
  // Kept as text, because the address cannot be asked for once the socket is closed.
  const std::string gone = kept->localAddress();
  EXPECT_TRUE(listed(gone));
  EXPECT_TRUE(listed(other.localAddress()));
  json open = sandbox.connections();
  EXPECT_TRUE(std::is_sorted(open.begin(), open.end())) << open.dump();
  kept.reset();
  // The sandbox notices the close some time after it happened, so the test waits and does not
  // check at once.
  sandbox.waitForClose(gone);
  EXPECT_TRUE(listed(other.localAddress()));
  EXPECT_EQ("HTTP/1.1 401 Unauthorized", other.get("/api/v1/usage"));

  Sandbox idle({"--keep-alive-s", "0"});
  RawConnection closing(portOf(idle.url()));
  ASSERT_EQ("HTTP/1.1 401 Unauthorized", closing.get("/api/v1/usage"));
  // This time the sandbox ends the connection while the client's socket is still open, so its
  // address can still be read here.
  idle.waitForClose(closing.localAddress());
  EXPECT_TRUE(closing.closedByServer());
}

// A reader that stops taking a reply for 10 s in its middle gets all of it, as a slow client on
// a busy machine does; with a write limit shorter than the pause, the reply is cut instead.
TEST(SandboxConnections, ServeAReaderThatPausesInTheMiddleOfALargeArtifact) {
  // 100 MiB, meant to be far more than the socket buffers on both sides hold: while the reader
  // pauses, the sandbox is then stuck in the middle of writing.
  const uint64_t size = 100u << 20;
  struct Case {
    std::vector<std::string> args;
    bool whole;
  };
  // The pause is the same in both cases; only the second sets a write limit, and its 2 s are well
  // under the 10 s of the pause.
  const Case cases[] = {{{}, true}, {{"--write-timeout-s", "2"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whole ? "default limits" : "a write limit of 2 s");
    Sandbox sandbox(c.args);
    sandbox.script({{"path", "/api/v1/jobs/J1/pdf"}, {"body_bytes", size}, {"pdf", true}});
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(portOf(sandbox.url())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    const std::string request =
        "GET /api/v1/jobs/J1/pdf HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(request.size()), write(fd, request.data(), request.size()));
    std::string head;
    bool inBody = false;
    std::string start;  // the first bytes of the body
    std::string tail;   // its last bytes
    uint64_t received = 0;
    uint64_t others = 0;  // body bytes other than the letter x
    bool paused = false;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      // Stops once, after at least 52428800 bytes, and reads nothing meanwhile, so the buffers
      // fill up.
      if (!paused && received >= size / 2) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        paused = true;
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 60000) <= 0) break;
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      std::string piece(buffer.data(), static_cast<size_t>(n));
      // Bytes are collected in head until the blank line is complete, as it may be split between
      // reads. What follows it in the same read is the first piece of the body and goes through
      // the counting below.
      if (!inBody) {
        head.append(piece);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        inBody = true;
        piece = head.substr(end + 4);
        head.resize(end);
      }
      // Takes only what is still missing from 16 bytes, since the first piece may be shorter than
      // that.
      if (start.size() < 16) start += piece.substr(0, 16 - start.size());
      received += piece.size();
      others += piece.size() - static_cast<uint64_t>(std::count(piece.begin(), piece.end(), 'x'));
      tail += piece;
      // Keeps the last 16 bytes received, so the end can be checked without storing the whole
      // body.
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
    }
    close(fd);
    // Guards the test itself: a reply that ended before half its size would never have met the
    // pause.
    EXPECT_TRUE(paused);
    EXPECT_NE(std::string::npos, head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"))
        << head;
    if (c.whole) {
      EXPECT_EQ(size, received);
      EXPECT_EQ(0u, start.rfind("%PDF-xxxxxxxxxxx", 0)) << start;
      EXPECT_EQ("xxxxxxxxx\n%%EOF\n", tail);
      EXPECT_EQ(12u, others);  // "%PDF-" and "\n%%EOF\n"
    } else {
      // The head still announces the full size; a client can tell the cut only by counting.
      EXPECT_LT(received, size);
    }
  }
}

// 64 connections opened at the same moment, far more than the HTTP library's own backlog of 5
// lets wait, are each accepted and answered. The sandbox is stopped while they are opened: the
// system completes the opening of as many as the backlog holds, and no more, whatever the
// load on the machine.
TEST(SandboxConnections, AcceptSixtyFourConnectionsOpenedAtOnce) {
  Sandbox sandbox;
  constexpr int kClients = 64;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(portOf(sandbox.url())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel goes on completing handshakes for a listening socket while its process is stopped,
  // but nothing accepts them, so all 64 have to fit in the queue.
  ASSERT_EQ(0, kill(sandbox.pid(), SIGSTOP));
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    // Non-blocking, so that a connect which cannot finish returns with EINPROGRESS and does not
    // hold up the ones after it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    EXPECT_TRUE(rc == 0 || errno == EINPROGRESS) << i << ": " << strerror(errno);
    fds.push_back(fd);
  }
  // Each opening completes (the socket becomes writable) or fails; a bound for a hang only.
  std::vector<bool> opened(kClients, false);
  // 600 rounds of at most 50 ms come to about 30 s.
  for (int round = 0; round < 600; ++round) {
    // Built anew each round from the sockets still unfinished; finished ones stay writable and
    // would make poll return at once.
    std::vector<pollfd> pending;
    for (int i = 0; i < kClients; ++i) {
      if (!opened[i]) pending.push_back({fds[i], POLLOUT, 0});
    }
    if (pending.empty()) break;
    poll(pending.data(), pending.size(), 50);
    for (const pollfd& p : pending) {
      if (p.revents == 0) continue;
      // The positions in pending shift as sockets drop out, so the index is found again through
      // the descriptor.
      int i = static_cast<int>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin());
      int error = 0;
      socklen_t len = sizeof error;
      // A socket is also reported when its connect failed; SO_ERROR gives the actual outcome, with
      // 0 for success.
      getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      EXPECT_EQ(0, error) << i << ": " << strerror(error);
      // Set after a failure too, which has been reported above, so that the socket is not polled
      // again.
      opened[i] = true;
    }
  }
  ASSERT_EQ(kClients, std::count(opened.begin(), opened.end(), true))
      << "connections left unopened while the sandbox was stopped";
  ASSERT_EQ(0, kill(sandbox.pid(), SIGCONT));
  const std::string request =
      "GET /api/v1/usage HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      sandbox.apiKey() + "\r\nConnection: close\r\n\r\n";
  // All the requests are sent before a reply is read, so that the connections wait for the sandbox
  // together.
  for (int fd : fds) {
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              send(fd, request.data(), request.size(), MSG_NOSIGNAL));
  }
  for (int i = 0; i < kClients; ++i) {
    std::string data;
    char buffer[4096];
    for (;;) {
      // The sockets are non-blocking: without this wait, a read before the reply arrives would
      // return an error and end the loop with nothing.
      pollfd pfd{fds[i], POLLIN, 0};
      if (poll(&pfd, 1, 60000) <= 0) break;
      ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    close(fds[i]);
    EXPECT_EQ("HTTP/1.1 200 OK", data.substr(0, data.find("\r\n"))) << i;
  }
  EXPECT_EQ(static_cast<size_t>(kClients), sandbox.requests().size());
}

TEST(SandboxScripts, AddFillerHeadersAndDropConnections) {
  Sandbox sandbox;
  // header_bytes makes one header with a value of that length; header_lines adds short ones
  // numbered from 0, so 3 gives -0, -1 and -2.
  sandbox.script({{"path", "/filler"}, {"header_bytes", 100000}, {"header_lines", 3}});
  SandboxReply reply = sandbox.send("GET", "/filler");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(std::string(100000, 'x'), reply.headers["x-sandbox-filler"]);
  for (const char* name : {"x-sandbox-filler-0", "x-sandbox-filler-1", "x-sandbox-filler-2"}) {
    EXPECT_EQ("x", reply.headers[name]) << name;
  }
  // Uses count because operator[] would insert the missing name.
  EXPECT_EQ(0u, reply.headers.count("x-sandbox-filler-3"));

  sandbox.script({{"path", "/drop"}, {"drop", true}, {"body", "never sent"}});
  RawExchange dropped = rawGet(portOf(sandbox.url()), "/drop");
  // The connection must be closed without a reply and not left open in silence.
  EXPECT_FALSE(dropped.timedOut);
  EXPECT_EQ("", dropped.head);
  EXPECT_EQ("", dropped.body);
  // A dropped request is recorded before it is dropped; it is number 1 because "/filler" was
  // number 0.
  EXPECT_EQ("/drop", sandbox.requests().at(1)["target"]);
}

TEST(SandboxScripts, AnswerMatchingRequestsBeforeTheKeyCheck) {
  Sandbox sandbox;
  // The method matches in any case, and "times" lets the script answer two requests before it is
  // used up.
  sandbox.script({{"method", "get"},
                  {"path", "/api/v1/usage"},
                  {"times", 2},
                  {"status", 503},
                  {"headers", {{"X-Scripted", "yes"}}},
                  {"body", R"({"error":"busy"})"}});
  // The path is given decoded and matches "a%20b" in a request. Without a method it applies to
  // each method tried below, and with "times" 0 it is not used up.
  sandbox.script({{"path", "/api/v1/jobs/a b"}, {"times", 0}, {"status", 418}});

  for (int i = 0; i < 2; ++i) {
    SandboxReply reply = sandbox.send("GET", "/api/v1/usage");
    EXPECT_EQ(503, reply.status);
    EXPECT_EQ("yes", reply.headers["x-scripted"]);
    EXPECT_EQ(R"({"error":"busy"})", reply.body);
  }
  // The third request finds the first script spent and falls through to the key check.
  EXPECT_EQ(401, sandbox.send("GET", "/api/v1/usage").status);
  EXPECT_EQ(200, sandbox.send("GET", "/api/v1/usage", auth(sandbox)).status);
  // A script matches the whole path, not its beginning, so "/retry" after it is left to the
  // service.
  EXPECT_EQ(401, sandbox.send("POST", "/api/v1/jobs/a%20b/retry").status);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    EXPECT_EQ(418, sandbox.send(method, "/api/v1/jobs/a%20b?q=1").status) << method;
  }
  // Scripted or not, every request is recorded.
  EXPECT_EQ(8u, sandbox.requests().size());

  // Bytes that no JSON text holds.
  sandbox.script({{"path", "/api/v1/raw"}, {"status", 500}, {"body_hex", "9b324aFF1b"}});
  SandboxReply raw = sandbox.send("GET", "/api/v1/raw");
  EXPECT_EQ(500, raw.status);
  // Hex digits are accepted in either case, and the bytes arrive without being treated as text.
  EXPECT_EQ("\x9b\x32\x4a\xff\x1b", raw.body);
}

TEST(SandboxScripts, RefuseMalformedScripts) {
  Sandbox sandbox;
  // The rows cover broken JSON, a missing or empty path, members of the wrong type or out of
  // range, and hex of odd length or with other letters. The last is a batch whose first script is
  // valid, which shows that one bad member refuses the whole batch.
  const char* bodies[] = {
      "{",
      "{}",
      R"({"path":""})",
      R"({"path":"/x","status":"200"})",
      R"({"path":"/x","status":99})",
      R"({"path":"/x","body_bytes":-1})",
      R"({"path":"/x","chunked":"yes"})",
      R"({"path":"/x","header_bytes":-1})",
      R"({"path":"/x","header_lines":"3"})",
      R"({"path":"/x","drop":1})",
      R"({"path":"/x","headers":{"A":1}})",
      R"({"path":"/x","body_hex":"9b3"})",
      R"({"path":"/x","body_hex":"zz"})",
      R"({"path":"/x","body_hex":155})",
      R"([{"path":"/x"},{"times":1}])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // Posted directly because script() turns a refusal into an exception, which would hide the
    // status and the error text.
    SandboxReply reply = sandbox.send("POST", "/_sandbox/script", {}, body);
    EXPECT_EQ(400, reply.status);
    EXPECT_TRUE(json::parse(reply.body).contains("error")) << reply.body;
  }
  EXPECT_THROW(sandbox.script(json::object()), std::runtime_error);
  // Nothing of a refused batch was queued.
  EXPECT_EQ(401, sandbox.send("GET", "/x").status);
}

TEST(SandboxScripts, FrameBodiesExactlyAsScripted) {
  Sandbox sandbox;
  int port = portOf(sandbox.url());
  // The scripts leave out the path, which the loop adds. headLines must each be present as whole
  // lines, absentHeaders must not appear, and body is compared as raw bytes.
  struct Case {
    json script;
    std::vector<std::string> headLines;
    std::vector<std::string> absentHeaders;
    std::string body;
  };
  const std::string gz = "\x1f\x8b\x08";
  // declared_length changes the header and not the bytes. close_after keeps that many body bytes,
  // cut_last drops that many from the end, and both leave the announced length alone: "abcdefghij"
  // cut by 3 is "abcdefg" under length 10. Chunk sizes are hexadecimal, so 10 is "a", and a cut
  // chunked body lacks the final zero chunk. With pdf, the filler gives way to the markers: 5 + 18
  // + 7 = 30; with only 3 bytes, the end of the closing marker is what remains.
  const Case cases[] = {
      {{{"body", "hello"}},
       {"HTTP/1.1 200 OK", "Content-Length: 5"},
       {"Content-Encoding"},
       "hello"},
      {{{"body", "hello"}, {"declared_length", 9}}, {"Content-Length: 9"}, {}, "hello"},
      {{{"body", "abcdefghij"}, {"close_after", 4}}, {"Content-Length: 10"}, {}, "abcd"},
      {{{"body", "abcdefghij"}, {"chunked", true}},
       {"Transfer-Encoding: chunked"},
       {"Content-Length"},
       "a\r\nabcdefghij\r\n0\r\n\r\n"},
      {{{"body_bytes", 5}, {"chunked", true}, {"close_after", 3}},
       {"Transfer-Encoding: chunked"},
       {},
       "3\r\nxxx\r\n"},
      {{{"body_bytes", 3}, {"declared_length", 10}, {"stall_ms", 50}},
       {"Content-Length: 10"},
       {},
       "xxx"},
      {{{"status", 307}, {"headers", {{"Location", "https://127.0.0.1:9/a"}}}},
       {"HTTP/1.1 307 Temporary Redirect", "Location: https://127.0.0.1:9/a", "Content-Length: 0"},
       {},
       ""},
      {{{"body", "plain text"}, {"headers", {{"Content-Type", "text/plain"}}}},
       {"Content-Type: text/plain", "Content-Length: 10"},
       {"Content-Encoding"},
       "plain text"},
      {{{"body", "hello"}, {"close_delimited", true}},
       {"HTTP/1.1 200 OK"},
       {"Content-Length", "Transfer-Encoding"},
       "hello"},
      {{{"body_bytes", 10}, {"close_delimited", true}, {"close_after", 4}},
       {"HTTP/1.1 200 OK"},
       {"Content-Length", "Transfer-Encoding"},
       "xxxx"},
      {{{"body", "abcdefghij"}, {"cut_last", 3}}, {"Content-Length: 10"}, {}, "abcdefg"},
      {{{"body", "abcdefghij"}, {"chunked", true}, {"cut_last", 3}},
       {"Transfer-Encoding: chunked"},
       {},
       "7\r\nabcdefg\r\n"},
      {{{"body", "abc"}, {"cut_last", 5}}, {"Content-Length: 3"}, {}, ""},
      {{{"body_bytes", 30}, {"pdf", true}},
       {"Content-Length: 30"},
       {},
       "%PDF-xxxxxxxxxxxxxxxxxx\n%%EOF\n"},
      {{{"body_bytes", 3}, {"pdf", true}}, {"Content-Length: 3"}, {}, "OF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.dump());
    json script = c.script;
    script["path"] = "/wire";
    sandbox.script(script);
    RawExchange got = rawGet(port, "/wire");
    ASSERT_FALSE(got.timedOut);
    for (const auto& line : c.headLines) {
      // The line breaks put around both sides make the search match whole lines: "Content-Length:
      // 5" does not match "Content-Length: 50", and the first and last lines are found too.
      EXPECT_NE(std::string::npos, ("\r\n" + got.head + "\r\n").find("\r\n" + line + "\r\n"))
          << line << " in\n"
          << got.head;
    }
    for (const auto& name : c.absentHeaders) {
      EXPECT_EQ(std::string::npos, got.head.find("\r\n" + name + ":")) << got.head;
    }
    EXPECT_EQ(c.body, got.body);
  }

  sandbox.script({{"path", "/wire"}, {"body", "zip me"}, {"gzip", true}});
  RawExchange zipped = rawGet(port, "/wire");
  // The length announced with gzip is that of the compressed bytes, which are what zipped.body
  // holds.
  EXPECT_NE(std::string::npos, zipped.head.find("\r\nContent-Encoding: gzip\r\n"));
  EXPECT_NE(std::string::npos,
            zipped.head.find("\r\nContent-Length: " + std::to_string(zipped.body.size()) + "\r\n"))
      << zipped.head;
  EXPECT_EQ(0u, zipped.body.rfind(gz, 0));

  // Without its trailer: the same stream less its last 8 bytes, under the whole one's length.
  sandbox.script({{"path", "/wire"}, {"body", "zip me"}, {"gzip", true}, {"cut_last", 8}});
  RawExchange cut = rawGet(port, "/wire");
  EXPECT_NE(std::string::npos,
            cut.head.find("\r\nContent-Length: " + std::to_string(zipped.body.size()) + "\r\n"))
      << cut.head;
  // The comparison needs the same text to compress to the same bytes both times. The last 8 bytes
  // of a gzip stream are its checksum and length, so the data is complete and only the end check
  // is missing.
  EXPECT_EQ(zipped.body.substr(0, zipped.body.size() - 8), cut.body);
}

// Reads one reply to GET `path` on a kept-alive connection, up to the end of `body`, then
// sends a second request on it; true when that one is answered, that is when the connection
// stayed open.
bool connectionSurvives(int port, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  auto sendText = [fd](const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  auto readMore = [fd](std::string& data) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 30000) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    return true;
  };
  std::string data;
  sendText("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The connection may stay open, so the end is found by counting: body.size() bytes after the
  // blank line, chunk framing included. "3\r\nabc\r\n0\r\n\r\n", for example, is 13 bytes. A reply
  // that ends early leaves the loop through the break.
  while (data.find("\r\n\r\n") == std::string::npos ||
         data.size() < data.find("\r\n\r\n") + 4 + body.size()) {
    if (!readMore(data)) break;
  }
  EXPECT_EQ(body, data.substr(data.find("\r\n\r\n") + 4));
  data.clear();
  // A send can succeed although the other side has already closed, so its result only decides
  // whether to read; the answer itself decides the outcome.
  if (sendText("GET /api/v1/usage HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    while (readMore(data)) {
    }
  }
  close(fd);
  // The second request has no key, so an answer from a connection still alive begins with 401.
  return data.rfind("HTTP/1.1 401", 0) == 0;
}

TEST(SandboxScripts, KeepTheConnectionOnlyWhenTheBodyEndsAsFramed) {
  Sandbox sandbox;
  struct Case {
    json script;
    std::string body;  // what arrives of the scripted body
    bool survives;
  };
  // The connection stays open only where the bytes sent end as the headers say. Five bytes under a
  // length of 9 leave the client waiting, and under a length of 2 the other three would be read as
  // the start of the next reply. A chunked reply that also declares a length is closed even though
  // both agree, and a close-delimited body has no other end.
  const Case cases[] = {
      {{{"body", "hello"}}, "hello", true},
      {{{"body", "abc"}, {"chunked", true}}, "3\r\nabc\r\n0\r\n\r\n", true},
      {{{"body", "abc"}, {"stall_ms", 20}}, "abc", true},
      {{{"body", "hello"}, {"declared_length", 9}}, "hello", false},
      {{{"body", "hello"}, {"declared_length", 2}}, "hello", false},
      {{{"body", "hello"}, {"close_after", 2}}, "he", false},
      {{{"body", "hello"}, {"chunked", true}, {"close_after", 2}}, "2\r\nhe\r\n", false},
      {{{"body", "abc"}, {"chunked", true}, {"declared_length", 3}},
       "3\r\nabc\r\n0\r\n\r\n",
       false},
      {{{"body", "hello"}, {"close_delimited", true}}, "hello", false},
      {{{"body", "hello"}, {"cut_last", 1}}, "hell", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.dump());
    json script = c.script;
    script["path"] = "/framed";
    sandbox.script(script);
    EXPECT_EQ(c.survives, connectionSurvives(portOf(sandbox.url()), "/framed", c.body));
  }
}

TEST(SandboxScripts, GzipBodiesDecodeToTheScriptedContent) {
  Sandbox sandbox;
  struct Case {
    json script;
    std::string want;
  };
  const Case cases[] = {
      {{{"body", "hello gzip"}, {"gzip", true}}, "hello gzip"},
      {{{"body", "hello chunks"}, {"gzip", true}, {"chunked", true}}, "hello chunks"},
      {{{"body_bytes", 300000}, {"gzip", true}, {"chunked", true}}, std::string(300000, 'x')},
      {{{"body_bytes", 300000}, {"gzip", true}}, std::string(300000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.dump());
    json script = c.script;
    script["path"] = "/zipped";
    sandbox.script(script);
    // Decoding is left to libcurl, so a damaged stream shows as an error code, and chunking and
    // gzip are undone in the right order.
    CurlResult result = curlGet(sandbox.url() + "/zipped");
    EXPECT_EQ(CURLE_OK, result.code) << curl_easy_strerror(result.code);
    EXPECT_EQ(200, result.status);
    // EXPECT_TRUE and not EXPECT_EQ, so that a failure prints the size and not 300000 letters.
    EXPECT_TRUE(result.body == c.want) << result.body.size() << " bytes";
  }
}

TEST(SandboxScripts, StreamsLargeBodies) {
  Sandbox sandbox;
  // 8388609 bytes are 128 pieces of 64 KiB and one byte more, so the last piece is a partial one.
  const uint64_t size = 8 * 1024 * 1024 + 1;  // many of the sandbox's 64 KiB pieces
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    sandbox.script({{"path", "/big"}, {"body_bytes", size}, {"chunked", chunked}});
    // Counts and checks the bytes as they arrive and stores none of the body.
    struct Count {
      uint64_t bytes = 0;
      bool onlyX = true;
    } count;
    CURL* curl = curl_easy_init();
    std::string url = sandbox.url() + "/big";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &count);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t one, size_t n, void* target) -> size_t {
          auto* c = static_cast<Count*>(target);
          for (size_t i = 0; i < one * n; ++i) c->onlyX &= data[i] == 'x';
          c->bytes += one * n;
          return one * n;
        });
    CURLcode code = curl_easy_perform(curl);
    // libcurl reports -1 for an unknown length; starting from -2 tells that apart from a value
    // that was never written.
    curl_off_t declared = -2;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    curl_easy_cleanup(curl);
    EXPECT_EQ(CURLE_OK, code) << curl_easy_strerror(code);
    EXPECT_EQ(size, count.bytes);
    EXPECT_TRUE(count.onlyX);
    // A chunked reply must announce no length, and the other one exactly its size.
    EXPECT_EQ(chunked ? -1 : static_cast<curl_off_t>(size), declared);
  }
}

// A paced reading takes the whole body, and at least one pause per 64 KiB read.
TEST(SandboxScripts, PaceTheReadingOfARequestBody) {
  Sandbox sandbox;
  // Three full pieces of 64 KiB and 10 bytes more: at 200 ms for each full piece, the reading
  // takes at least 600 ms.
  const std::string body(3 * 64 * 1024 + 10, 'u');
  sandbox.script({{"method", "POST"},
                  {"path", "/slow-upload"},
                  {"read_pace_ms", 200},
                  {"status", 202},
                  {"body", "taken"}});
  auto start = std::chrono::steady_clock::now();
  SandboxReply reply = sandbox.send("POST", "/slow-upload", {"Content-Type: text/plain"}, body);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(202, reply.status);
  EXPECT_EQ("taken", reply.body);
  // Only a lower bound is checked, since a busy machine can make the exchange longer but not
  // shorter.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  json recorded = sandbox.requests().at(0);
  EXPECT_EQ(body.size(), recorded["body_size"]);
  EXPECT_EQ(body.substr(0, 64 * 1024), recorded["body"]);
}

TEST(SandboxScripts, StallEndsWhenTheSandboxStops) {
  auto sandbox = std::make_unique<Sandbox>();
  // Read here because the sandbox may already be gone while the client thread is still running.
  int port = portOf(sandbox->url());
  // Ten minutes, longer than the 30 s that rawExchange waits, so a stall that did not end with the
  // sandbox would show as timedOut.
  sandbox->script({{"path", "/slow"}, {"body", "late"}, {"stall_ms", 600000}});
  RawExchange got;
  // The read blocks until the sandbox goes away, so it needs a thread of its own. The loop below
  // waits for the request to be recorded; stopping earlier could make the connect fail and throw
  // inside the thread.
  std::thread client([&] { got = rawGet(port, "/slow"); });
  while (sandbox->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sandbox.reset();
  // Must come before got is read, as the thread writes to it.
  client.join();
  EXPECT_FALSE(got.timedOut);
  // The head, announcing the 4 bytes of "late", was sent before the stall began.
  EXPECT_NE(std::string::npos, got.head.find("\r\nContent-Length: 4")) << got.head;
  EXPECT_EQ("", got.body);
}

}  // namespace
}  // namespace testsupport
