#include "service/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/reply_body.h"
#include "service/online_fixture.h"
#include "support/fakes.h"

namespace {

using namespace std::chrono_literals;

// Compared with the whole message, so a change of wording in the service has to be made here too.
constexpr const char* kTooLarge = "download exceeds 100 MB safety limit";
constexpr const char* kIncomplete =
    "download is not a complete PDF: no %%EOF in its last 1024 bytes";
// A small artifact that passes for a whole PDF.
const std::string kArtifact = "%PDF-1.7 artifact\n%%EOF\n";

class DownloadTest : public servicetest::OnlineTest {
 protected:
  // The returned error is true on failure, so ASSERT_FALSE(err) in the tests below means that the
  // download succeeded.
  base::Error download(const std::string& output, const std::string& jobID = "J1") {
    return service::downloadPDF(ctx(), config, jobID, output);
  }
  // Scripts the reply for job J1, the default of download. The extra object carries further
  // sandbox options, such as headers, gzip or an early close.
  void artifact(int status, const std::string& body,
                nlohmann::json extra = nlohmann::json::object()) {
    reply("GET", "/jobs/J1/pdf", status, body, std::move(extra));
  }
  // The names in the temporary directory, sorted.
  std::vector<std::string> names() const { return testsupport::namesIn(dir.path()); }
  using Names = std::vector<std::string>;
};

TEST_F(DownloadTest, WritesTheArtifactToANewPrivateFile) {
  // The type text/plain is deliberate: the artifact is accepted by its bytes, not by its declared
  // type.
  artifact(200, kArtifact, {{"headers", {{"Content-Type", "text/plain"}}}});
  std::string output = dir.file("out.pdf");
  base::Error err = download(output);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(kArtifact, testsupport::readFile(output));
#ifndef _WIN32  // permission bits are a POSIX rule
  struct stat st;
  ASSERT_EQ(0, stat(output.c_str(), &st));
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(0600u, st.st_mode & 0777);
#endif
  EXPECT_EQ(Names{"out.pdf"}, names());
  nlohmann::json sent = sandbox.requests().at(0);
  EXPECT_EQ("/api/v1/jobs/J1/pdf", sent["target"]);
  EXPECT_EQ("Bearer " + sandbox.apiKey(), sent["headers"].value("authorization", ""));
}

TEST_F(DownloadTest, SavesGzipDecodedAndFollowsStorageRedirectsWithoutTheKey) {
  std::string pdf = "%PDF-" + std::string(300000, 'p') + "\n%%EOF\n";
  // The redirect leads back to the same sandbox, so the key must be dropped even though the host
  // does not change.
  artifact(302, "", {{"headers", {{"Location", sandbox.url() + "/storage/J1.pdf?sig=abc"}}}});
  sandbox.script({{"path", "/storage/J1.pdf"}, {"body", pdf}, {"gzip", true}});
  base::Error err = download(dir.file("out.pdf"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(pdf, testsupport::readFile(dir.file("out.pdf")));
  nlohmann::json sent = sandbox.requests();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("/storage/J1.pdf?sig=abc", sent[1]["target"]);
  EXPECT_FALSE(sent[1]["headers"].contains("authorization"));
}

TEST_F(DownloadTest, QuotesErrorRepliesWithTheKeyRedacted) {
  artifact(409, R"({"error":"not ready"})");
  base::Error err = download(dir.file("out.pdf"));
  ASSERT_TRUE(err);
  EXPECT_EQ(R"(download HTTP 409: {"error":"not ready"})", err.message());

  // The reply echoes the key, which must not reach the message a user sees or logs.
  artifact(404, "no artifact for " + config.APIKey);
  err = download(dir.file("out.pdf"));
  ASSERT_TRUE(err);
  EXPECT_EQ("download HTTP 404: no artifact for [REDACTED]", err.message());

  // The reply is 5 bytes longer than 1 MiB. The message quotes the first 1048576 bytes and drops
  // the rest, so a huge error page cannot grow it without bound.
  artifact(500, "", {{"body_bytes", (1u << 20) + 5}});
  err = download(dir.file("out.pdf"));
  ASSERT_TRUE(err);
  EXPECT_EQ("download HTTP 500: " + std::string(1u << 20, 'x'), err.message());
  EXPECT_TRUE(names().empty());
}

// Storage that refuses a download the redirect sent there (an expired signature) refuses no
// key: the key never went there.
TEST_F(DownloadTest, TellsARefusalAtTheStorageFromTheKeys) {
  artifact(302, "", {{"headers", {{"Location", sandbox.url() + "/storage/J1.pdf?sig=old"}}}});
  sandbox.script({{"path", "/storage/J1.pdf"}, {"status", 403}, {"body", "expired"}});
  base::Error err = download(dir.file("out.pdf"));
  ASSERT_TRUE(err);
  EXPECT_EQ(
      "the service answered 403 at the address it redirected to; the key is not sent across a "
      "redirect",
      err.message());
  EXPECT_EQ(403, err.httpStatus());
  EXPECT_EQ(base::Refusal::kNone, err.refusal());
  EXPECT_TRUE(names().empty());
  // Refused at the service's own address, the key was refused.
  artifact(401, R"({"error":"invalid API key"})");
  err = download(dir.file("out.pdf"));
  EXPECT_EQ(R"(download HTTP 401: {"error":"invalid API key"})", err.message());
  EXPECT_EQ(base::Refusal::kKey, err.refusal());
}

// The size limit: a declared length over it is refused before any byte is read; a body
// without one is read up to the limit and one byte more, however it is sent.
TEST_F(DownloadTest, SavesUpToTheLimitAndRefusesOneByteMoreLeavingNoFile) {
  constexpr std::int64_t kLimit = service::kMaxArtifactBytes;
  struct Case {
    const char* name;
    nlohmann::json extra;
    bool saved;
    bool large;  // moves about 100 MiB through loopback
  };
  // In the first case the connection closes before any body byte, so the size message, not a
  // transfer error, shows that the declared length was judged first. In the gzip case the bytes on
  // the wire are far fewer than the limit, so the count has to be of decoded bytes.
  const Case cases[] = {
      {"declared over", {{"declared_length", kLimit + 1}, {"close_after", 0}}, false, false},
      {"exactly the limit", {{"body_bytes", kLimit}, {"pdf", true}}, true, true},
      {"exactly the limit, chunked",
       {{"body_bytes", kLimit}, {"chunked", true}, {"pdf", true}},
       true,
       true},
      {"chunked over", {{"body_bytes", kLimit + 1}, {"chunked", true}}, false, true},
      {"gzip over", {{"body_bytes", kLimit + 1}, {"gzip", true}}, false, true},
  };
  for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
    if (c.large) continue;  // too slow instrumented; the plain build covers them
#endif
    SCOPED_TRACE(c.name);
    artifact(200, "", c.extra);
    std::string output = dir.file("out.pdf");
    base::Error err = download(output);
    if (c.saved) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(kLimit, static_cast<std::int64_t>(std::filesystem::file_size(output)));
      EXPECT_EQ(Names{"out.pdf"}, names());
      // The next case writes to the same name and would otherwise fail with "file exists".
      std::filesystem::remove(output);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(kTooLarge, err.message());
      EXPECT_TRUE(names().empty());
    }
  }
}

// A reply of status 200 is published only when it is a PDF: a login page, an error record
// or nothing at all is refused, and no file is left.
TEST_F(DownloadTest, RefusesAnArtifactThatIsNoPDF) {
  const std::string notPDF = "download is not a PDF: no %PDF- header in its first 1024 bytes";
  struct Case {
    const char* name;
    std::string body;
    nlohmann::json extra;
    std::string err;  // empty when the artifact is saved
  };
  // The window is 1024 bytes and the marker "%PDF-" has 5. After 1019 spaces it ends at byte 1024
  // and counts; after 1020 its last byte is number 1025 and the artifact is refused. The gzip case
  // shows that the header is looked for in the decoded bytes.
  const Case cases[] = {
      {"login page", "<html><body>Sign in</body></html>", {}, notPDF},
      {"error record", R"({"error":"artifact expired"})", {}, notPDF},
      {"empty", "", {}, "download is not a PDF: the service sent an empty artifact"},
      {"header just past the window", std::string(1020, ' ') + "%PDF-1.7\n%%EOF", {}, notPDF},
      {"header ending the window", std::string(1019, ' ') + "%PDF-1.7\n%%EOF", {}, ""},
      {"gzip-encoded PDF", "%PDF-1.7 compressed\n%%EOF\n", {{"gzip", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    artifact(200, c.body, c.extra);
    base::Error err = download(dir.file("out.pdf"));
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(c.body, testsupport::readFile(dir.file("out.pdf")));
      std::filesystem::remove(dir.file("out.pdf"));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(c.err, err.message());
    }
    // Holds for both branches: a saved file was just removed, and a refused one must have left
    // neither an output nor a temporary file.
    EXPECT_TRUE(names().empty());
  }
}

// A PDF ends with "%%EOF" within its last 1024 bytes; an artifact without it was cut short, and
// is not published. What follows "%%EOF" within the window does not matter.
TEST_F(DownloadTest, RefusesAnArtifactWithoutTheEndOfAPDF) {
  const std::string start = "%PDF-1.7\n1 0 obj << >> endobj\n";
  struct Case {
    const char* name;
    std::string body;
    nlohmann::json extra;
    bool saved;
  };
  // "%%EOF" with 1019 bytes after it fills the last 1024 exactly; with 1020 its first "%" falls
  // outside. In the split case the start has 30 bytes and 65504 spaces follow, so "%%" are the
  // last two bytes of the first 64 KiB piece and "EOF" opens the next. A search that looked at one
  // read at a time would miss it.
  const Case cases[] = {
      {"no end at all", start, {}, false},
      {"the end, then a comment", start + "%%EOF\n% remediated\n", {}, true},
      {"the end ending the window", start + "%%EOF" + std::string(1019, '\n'), {}, true},
      {"the end just past the window", start + "%%EOF" + std::string(1020, '\n'), {}, false},
      {"the end in the middle only", start + "%%EOF\n" + std::string(5000, 'x'), {}, false},
      // The sandbox sends 64 KiB pieces, paced: the end arrives in two reads.
      {"the end split between two reads",
       start + std::string(64 * 1024 - start.size() - 2, ' ') + "%%EOF\n",
       {{"pace_ms", 20}},
       true},
      {"a generated PDF", "", {{"body_bytes", 300000}, {"pdf", true}}, true},
      {"a generated PDF, gzip-encoded",
       "",
       {{"body_bytes", 300000}, {"pdf", true}, {"gzip", true}, {"chunked", true}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    artifact(200, c.body, c.extra);
    base::Error err = download(dir.file("out.pdf"));
    if (c.saved) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(Names{"out.pdf"}, names());
      // The generated cases have no text here to compare with; for them the presence of the file
      // is the check.
      if (!c.body.empty()) {
        EXPECT_EQ(c.body, testsupport::readFile(dir.file("out.pdf")));
      }
      std::filesystem::remove(dir.file("out.pdf"));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(kIncomplete, err.message());
      EXPECT_TRUE(names().empty());
    }
  }
}

TEST_F(DownloadTest, LeavesAnExistingOutputUntouched) {
  std::string output = dir.write("out.pdf", "mine");
  artifact(200, kArtifact);
  base::Error err = download(output);
  ASSERT_TRUE(err);
  EXPECT_EQ("open " + output + ": file exists", err.message());
  EXPECT_EQ("mine", testsupport::readFile(output));
  EXPECT_EQ(Names{"out.pdf"}, names());
  // The clash is found when the file is published, not before the request, so the existing content
  // must survive a complete download.
  EXPECT_EQ(1u, sandbox.requests().size());  // the artifact was fetched first
}

TEST_F(DownloadTest, FailsInAMissingDirectoryWithTheFileSystemError) {
  artifact(200, kArtifact);
  base::Error err = download(dir.file("missing/out.pdf"));
  ASSERT_TRUE(err);
  // The temporary file is created beside the output, so the error names its pattern in the missing
  // directory and not "out.pdf".
  EXPECT_EQ("open " + dir.file("missing") + "/.tagmend-*.pdf: no such file or directory",
            err.message());
}

// A cut artifact is refused whatever its framing: by the transport where the framing shows the
// cut, by its missing end where nothing can.
TEST_F(DownloadTest, RemovesThePartialFileWhenTheBodyFails) {
  struct Case {
    const char* name;
    nlohmann::json extra;
    std::string prefix;
  };
  const nlohmann::json pdf = {{"body_bytes", 500000}, {"pdf", true}};
  auto with = [&](nlohmann::json more) {
    more.update(pdf);
    return more;
  };
  const Case cases[] = {
      {"cut", {{"body_bytes", 500000}, {"close_after", 200000}}, "transfer closed"},
      {"without length, cut", with({{"close_delimited", true}, {"close_after", 200000}}),
       kIncomplete},
      {"gzip without length, cut", with({{"gzip", true}, {"close_after", 300}}),
       platform::kEncodingCut},
      {"gzip without its trailer", with({{"gzip", true}, {"cut_last", 8}}), platform::kEncodingCut},
      {"chunked, cut mid-way",
       {{"body_bytes", 3000000}, {"chunked", true}, {"close_after", 65536}},
       "transfer closed"},
      {"chunked, cut at 0 bytes",
       {{"body_bytes", 3000000}, {"chunked", true}, {"close_after", 0}},
       "transfer closed"},
      {"stalled", {{"body_bytes", 10}, {"stall_ms", 10000}}, "Operation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the stalled body waits for its limit; the others fail on their own.
    timeLimit = c.extra.contains("stall_ms") ? std::optional<platform::Duration>(1s) : std::nullopt;
    artifact(200, "", c.extra);
    base::Error err = download(dir.file("out.pdf"));
    ASSERT_TRUE(err);
    EXPECT_EQ(0u, err.message().rfind(c.prefix, 0)) << err.message();
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(DownloadTest, ChecksTheJobIDBeforeAnyRequest) {
  // A slash would turn the ID into two path segments and address something else at the service.
  base::Error err = download(dir.file("out.pdf"), "a/b");
  ASSERT_TRUE(err);
  EXPECT_EQ("invalid job ID", err.message());
  EXPECT_TRUE(sandbox.requests().empty());
}

}  // namespace
