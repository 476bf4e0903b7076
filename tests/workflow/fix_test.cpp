// The fix command and the batch run, end to end: the built program against the sandbox.
#include "workflow/fix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using testsupport::RunResult;

using testsupport::pdfNamed;
using testsupport::tinyPDF;

class FixCommand : public ::testing::Test {
 protected:
  FixCommand() : sandbox({"--job-ms", "0"}) {}

  RunResult tagmend(const std::vector<std::string>& args) {
    return testsupport::runTagmend(
        args, {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}}, "",
        home.path(), dir.path());
  }
  // The job ID in a printed record, to build the whole expected document.
  static std::string jobID(const std::string& out) {
    auto doc = nlohmann::json::parse(out, nullptr, false);
    return doc.is_object() && doc.contains("job_id") ? doc["job_id"].get<std::string>() : "";
  }
  bool pdfRequested() {
    for (const auto& r : sandbox.requests()) {
      if (r["target"].get<std::string>().find("/pdf") != std::string::npos) return true;
    }
    return false;
  }
  // Temporary download files left in the directory.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names = testsupport::namesIn(dir.path());
    std::erase_if(names, [](const std::string& name) { return name.rfind(".tagmend-", 0) != 0; });
    return names;
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

TEST_F(FixCommand, CompletedJobWritesFixedPDF) {
  dir.write("report.PDF", tinyPDF());
  RunResult r = tagmend({"report.PDF"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::string id = jobID(r.out);
  EXPECT_EQ("{\n  \"credit_returned\": false,\n  \"job_id\": \"" + id +
                "\",\n  \"output\": \"report_fixed.pdf\",\n  \"pages\": 1,\n"
                "  \"status\": \"completed\"\n}\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(tinyPDF() + "\n% remediated by tagmend-sandbox\n",
            testsupport::readFile(dir.file("report_fixed.pdf")));
#ifndef _WIN32  // permission bits are a POSIX rule
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.file("report_fixed.pdf").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
#endif
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FixCommand, ReviewWithArtifactWritesLabelledFile) {
  dir.write("memo-review.pdf", tinyPDF());
  RunResult r = tagmend({"memo-review.pdf"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::string id = jobID(r.out);
  EXPECT_EQ("{\n  \"credit_returned\": true,\n  \"job_id\": \"" + id +
                "\",\n  \"output\": \"memo-review_needs-review.pdf\",\n  \"pages\": 1,\n"
                "  \"status\": \"needs_human_review\"\n}\n",
            r.out);
  EXPECT_TRUE(std::filesystem::exists(dir.file("memo-review_needs-review.pdf")));
}

TEST_F(FixCommand, ReviewWithoutArtifactWritesNothing) {
  dir.write("memo-review-noartifact.pdf", tinyPDF());
  RunResult r = tagmend({"memo-review-noartifact.pdf"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::string id = jobID(r.out);
  EXPECT_EQ("{\n  \"credit_returned\": true,\n  \"job_id\": \"" + id +
                "\",\n  \"message\": \"No review artifact is available\",\n"
                "  \"status\": \"needs_human_review\"\n}\n",
            r.out);
  EXPECT_FALSE(pdfRequested());
  EXPECT_EQ(1u, testsupport::namesIn(dir.path()).size());
}

TEST_F(FixCommand, FailedJobIsOneErrorLine) {
  struct Case {
    const char* name;
    const char* explanation;
  };
  const Case cases[] = {
      {"scan-fail.pdf", "The document could not be remediated: its structure is damaged"},
      {"scan-fail-silent.pdf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(c.name, tinyPDF());
    sandbox.clearRequests();
    RunResult r = tagmend({c.name});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
    std::string id;
    for (const auto& req : sandbox.requests()) {
      std::string target = req["target"];
      if (req["method"] == "GET") id = target.substr(target.rfind('/') + 1);
    }
    EXPECT_EQ("tagmend: job " + id +
                  " failed; credit returned; check status before retry: " + c.explanation + "\n",
              r.err);
    EXPECT_FALSE(pdfRequested());
  }
}

// Nothing is sent, and so no credit spent, when the accepted outcome could not be written.
TEST_F(FixCommand, AnOutputThatCannotBeWrittenIsFoundBeforeTheUpload) {
  struct Case {
    const char* name;
    std::function<std::string()> setUp;  // returns the input path
    std::string err;                     // the whole line; empty to check its ends only
  };
  const std::string longStem(246, 'x');    // the input fits a name, its output does not
  const std::string reviewStem(240, 'y');  // its accepted outcome's name fits, its review's not
  const Case cases[] = {
      {"an earlier result",
       [&] {
         dir.write("report.pdf", tinyPDF());
         dir.write("report_fixed.pdf", "earlier result");
         return std::string("report.pdf");
       },
       "tagmend: open report_fixed.pdf: file exists; nothing was submitted\n"},
      {"a directory of that name",
       [&] {
         dir.write("folder.pdf", tinyPDF());
         std::filesystem::create_directory(dir.file("folder_fixed.pdf"));
         return std::string("folder.pdf");
       },
       "tagmend: open folder_fixed.pdf: file exists; nothing was submitted\n"},
#ifndef _WIN32
      {"a dangling link",
       [&] {
         dir.write("linked.pdf", tinyPDF());
         std::filesystem::create_symlink(dir.file("nowhere.pdf"), dir.file("linked_fixed.pdf"));
         return std::string("linked.pdf");
       },
       "tagmend: open linked_fixed.pdf: file exists; nothing was submitted\n"},
      {"a name too long for the file system",
       [&] {
         dir.write(longStem + ".pdf", tinyPDF());
         return longStem + ".pdf";
       },
       "tagmend: open " + longStem + "_fixed.pdf: file name too long; nothing was submitted\n"},
      {"a review outcome's name too long for the file system",
       [&] {
         dir.write(reviewStem + ".pdf", tinyPDF());
         return reviewStem + ".pdf";
       },
       "tagmend: open " + reviewStem +
           "_needs-review.pdf: file name too long; nothing was submitted\n"},
      {"a directory that takes no new file", [&] { return std::string("/proc/report.pdf"); }, ""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.setUp();
    RunResult r = tagmend({input});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
    if (!c.err.empty()) {
      EXPECT_EQ(c.err, r.err);
    } else {
      EXPECT_EQ(0u, r.err.find("tagmend: open /proc/.tagmend-*.pdf: ")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("; nothing was submitted\n")) << r.err;
    }
    EXPECT_TRUE(sandbox.requests().empty());
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_EQ("earlier result", testsupport::readFile(dir.file("report_fixed.pdf")));
}

// An earlier review artifact alone does not block a run: that outcome returns its credit.
TEST_F(FixCommand, AnEarlierReviewArtifactDoesNotBlockANewRun) {
  dir.write("report.pdf", tinyPDF());
  dir.write("report_needs-review.pdf", "earlier review");
  RunResult r = tagmend({"report.pdf"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("report_fixed.pdf")));
}

// Files that open one short name as its long name, as Windows opens an 8.3 name.
class ShortNameFiles : public platform::RealFiles {
 public:
  ShortNameFiles(platform::Random& random, std::string shortPath, std::string longPath)
      : RealFiles(random), short_(std::move(shortPath)), long_(std::move(longPath)) {}
  std::string openedName(const std::string& path) override { return path == short_ ? long_ : path; }

 private:
  std::string short_, long_;
};

// The outputs are named after the file the system opens, not after the name typed: the check
// before the upload, the file written and the record all use it.
TEST(FixFile, NamesItsOutputsAfterTheNameTheSystemOpens) {
  testsupport::Sandbox sandbox({"--job-ms", "0"});
  testsupport::TempDir dir;
  const std::string typed = dir.write("LONG~4SN.PDF", tinyPDF());
  const std::string fixed = dir.file("LongReportName2024_fixed.pdf");
  platform::SystemRandom random;
  ShortNameFiles files(random, typed, dir.file("LongReportName2024.pdf"));
  testsupport::FakeEnv env;
  platform::RealClock clock;
  platform::SystemHttp http{env, clock};
  platform::Platform os{files, env, clock, http, random};
  base::Config config;
  config.APIKey = sandbox.apiKey();
  config.BaseURL = sandbox.baseURL();
  const platform::Context ctx = platform::Context::background(os);

  dir.write("LongReportName2024_fixed.pdf", "earlier result");
  workflow::FixOutcome refused = workflow::fixFile(ctx, config, typed);
  EXPECT_EQ(workflow::FixStop::kOutputTaken, refused.stop);
  EXPECT_EQ("open " + fixed + ": file exists", refused.cause.message());
  EXPECT_TRUE(sandbox.requests().empty());

  std::filesystem::remove(fixed);
  workflow::FixOutcome done = workflow::fixFile(ctx, config, typed);
  ASSERT_EQ(workflow::FixStop::kNone, done.stop) << done.cause.message();
  EXPECT_EQ(fixed, done.output);
  EXPECT_EQ((std::vector<std::string>{"LONG~4SN.PDF", "LongReportName2024_fixed.pdf"}),
            testsupport::namesIn(dir.path()));
}

// The reply to a paid submission that does not decode still names the job it created, and
// a 200 reply that is no PDF is never published as one.
TEST_F(FixCommand, APaidJobIsNamedWhenItsReplyOrArtifactIsBroken) {
  struct Case {
    const char* name;
    nlohmann::json submitted;  // the reply to POST /jobs
    nlohmann::json artifact;   // the reply to GET /jobs/J1/pdf
    std::string message;       // what the line says after "tagmend: "
  };
  const Case cases[] = {
      {"accepted reply that does not decode",
       {{"status", 202}, {"body", R"({"job_id":"job_1","status":"queued","pages":"1"})"}},
       nullptr,
       "invalid API JSON response: cannot decode string into \"pages\" of type "
       "integer; the service accepted it as job job_1; check that job's "
       "status before sending it again"},
      {"accepted reply with an unusable job ID",
       {{"status", 202}, {"body", R"({"job_id":"a/b","status":"queued","pages":"1"})"}},
       nullptr,
       "invalid API JSON response: cannot decode string into \"pages\" of type "
       "integer; the request was sent in full, so the service may have accepted it"},
      {"login page as artifact",
       {{"status", 202}, {"body", R"({"job_id":"J1","status":"queued"})"}},
       {{"body", "<html><form>Sign in</form></html>"}},
       "download is not a PDF: no %PDF- header in its first 1024 bytes; job remains finished; "
       "resume with tagmend download J1 OUTPUT.pdf"},
      {"empty artifact",
       {{"status", 202}, {"body", R"({"job_id":"J1","status":"queued"})"}},
       {{"body", ""}},
       "download is not a PDF: the service sent an empty artifact; job remains finished; "
       "resume with tagmend download J1 OUTPUT.pdf"},
      // Artifacts cut short, each in a framing of its own.
      {"artifact without length, cut",
       {{"status", 202}, {"body", R"({"job_id":"J1","status":"queued"})"}},
       {{"body_bytes", 300000}, {"pdf", true}, {"close_delimited", true}, {"close_after", 100000}},
       "download is not a complete PDF: no %%EOF in its last 1024 bytes; job remains finished; "
       "resume with tagmend download J1 OUTPUT.pdf"},
      {"gzip artifact without length, cut",
       {{"status", 202}, {"body", R"({"job_id":"J1","status":"queued"})"}},
       {{"body_bytes", 300000}, {"pdf", true}, {"gzip", true}, {"close_after", 200}},
       "Error while processing content unencoding: unexpected end of file; job remains "
       "finished; resume with tagmend download J1 OUTPUT.pdf"},
      {"gzip artifact without its trailer",
       {{"status", 202}, {"body", R"({"job_id":"J1","status":"queued"})"}},
       {{"body_bytes", 300000}, {"pdf", true}, {"gzip", true}, {"cut_last", 8}},
       "Error while processing content unencoding: unexpected end of file; job remains "
       "finished; resume with tagmend download J1 OUTPUT.pdf"},
      {"chunked artifact, cut",
       {{"status", 202}, {"body", R"({"job_id":"J1","status":"queued"})"}},
       {{"body_bytes", 3000000}, {"pdf", true}, {"chunked", true}, {"close_after", 65536}},
       "transfer closed with outstanding read data remaining; job remains finished; resume "
       "with tagmend download J1 OUTPUT.pdf"},
  };
  dir.write("report.pdf", tinyPDF());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.reset();
    nlohmann::json submitted = c.submitted;
    submitted["method"] = "POST";
    submitted["path"] = "/api/v1/jobs";
    submitted["times"] = 0;
    sandbox.script(submitted);
    sandbox.script({{"method", "GET"},
                    {"path", "/api/v1/jobs/J1"},
                    {"times", 0},
                    {"body", R"({"job_id":"J1","status":"completed"})"}});
    if (!c.artifact.is_null()) {
      nlohmann::json artifact = c.artifact;
      artifact["path"] = "/api/v1/jobs/J1/pdf";
      artifact["times"] = 0;
      sandbox.script(artifact);
    }
    RunResult r = tagmend({"report.pdf"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("tagmend: " + c.message + "\n", r.err);
    r = tagmend({"batch", "."});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("tagmend: 1 of 1 files failed\n", r.err);
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_array() && doc.size() == 1u) << r.out;
    EXPECT_EQ(c.message, doc[0].value("error", ""));
    EXPECT_EQ("report.pdf", doc[0].value("input", ""));
    bool named = c.message.find("as job job_1") != std::string::npos;
    bool finished = c.message.find("download J1") != std::string::npos;
    EXPECT_EQ(named ? "job_1" : finished ? "J1" : "", doc[0].value("job_id", ""));
    EXPECT_EQ((std::vector<std::string>{"report.pdf"}), testsupport::namesIn(dir.path()));
  }
}

// Further words are refused before anything is sent; the fix command's line points at batch.
TEST_F(FixCommand, ExtraOperandsAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"a.pdf", "b.pdf"}, "usage: tagmend FILE.pdf (one file; use tagmend batch DIR for several)"},
      {{"submit", "a.pdf", "b.pdf"}, "usage: tagmend submit FILE.pdf"},
      {{"status", "J1", "J2"}, "usage: tagmend status JOB_ID"},
      {{"retry", "J1", "J2"}, "usage: tagmend retry JOB_ID"},
      {{"batch", ".", "other"}, "usage: tagmend batch DIR"},
      {{"download", "J1", "a.pdf", "b.pdf"}, "usage: tagmend download JOB_ID OUTPUT.pdf"},
      {{"submit"}, "submit requires a file or job ID"},
  };
  dir.write("a.pdf", tinyPDF());
  dir.write("b.pdf", tinyPDF());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = tagmend(c.args);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::string("tagmend: ") + c.err + "\n", r.err);
  }
  EXPECT_TRUE(sandbox.requests().empty());
  // Words a host may add stay ignored.
  RunResult r = tagmend({"usage", "extra"});
  EXPECT_EQ(0, r.exitCode) << r.err;
}

TEST_F(FixCommand, BatchFixesSourcePDFsInNameOrder) {
  for (const char* name : {"a2.pdf", "B.pdf", "a10.pdf", "a.pdf", "notes.txt", "z-fail.pdf",
                           "a_fixed.pdf", "old_NEEDS-REVIEW.PDF", "empty.pdf"}) {
    dir.write(name, std::string(name) == "empty.pdf" ? "" : pdfNamed(name));
  }
  std::filesystem::create_directory(dir.file("sub.pdf"));
  RunResult r = tagmend({"batch", "."});
  // Every file's record is printed; the failures then fail the command, a skipped file not.
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: 2 of 7 files were not fixed: 1 failed, 1 refused\n", r.err);
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc.is_array());
  std::vector<std::string> order;
  for (const auto& rec : doc) {
    order.push_back(rec.contains("output") ? rec["output"].get<std::string>()
                                           : rec.value("input", "?"));
  }
  EXPECT_EQ((std::vector<std::string>{"B_fixed.pdf", "a_fixed.pdf", "a10_fixed.pdf", "a2_fixed.pdf",
                                      "empty.pdf", "old_NEEDS-REVIEW.PDF", "z-fail.pdf"}),
            order);
  // An output that tagmend did not write stays as it is, and its source is not sent: said so.
  EXPECT_EQ(pdfNamed("a_fixed.pdf"), testsupport::readFile(dir.file("a_fixed.pdf")));
  EXPECT_EQ((nlohmann::json{{"input", "a.pdf"},
                            {"status", "skipped"},
                            {"output", "a_fixed.pdf"},
                            {"reason",
                             "a_fixed.pdf was not written by tagmend; it is left as it "
                             "is and a.pdf is not sent"}}),
            doc[1]);
  EXPECT_EQ("refused", doc[4]["status"]);
  EXPECT_EQ(
      "PDF must be a regular file between 1 byte and 25 MB; the server also enforces 25 pages",
      doc[4]["error"]);
  // A name like an output's with no source beside it is listed, not passed over.
  EXPECT_EQ("skipped", doc[5]["status"]);
  EXPECT_NE(std::string::npos, doc[5].value("reason", "").find("named like an output"));
  EXPECT_EQ("error", doc[6]["status"]);
  EXPECT_EQ(0u, doc[6]["error"].get<std::string>().find("job "));
  // The failed job is named in its own member; no job was made for the empty file.
  EXPECT_EQ(0u, doc[6]["error"].get<std::string>().find("job " + doc[6].value("job_id", "?")));
  EXPECT_FALSE(doc[4].contains("job_id"));
  EXPECT_TRUE(std::filesystem::exists(dir.file("B_fixed.pdf")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("a10_fixed.pdf")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub_fixed.pdf")));
}

// AppleDouble files ("._name", macOS's metadata on shared drives) are no PDFs: a batch leaves
// them out by their first bytes, and takes a "._" file that is a PDF.
TEST_F(FixCommand, BatchLeavesOutAppleDoubleFiles) {
  const std::string appleDouble("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", 24);
  dir.write("report.pdf", pdfNamed("report.pdf"));
  dir.write("._report.pdf", appleDouble);
  dir.write("._SCAN.PDF", appleDouble);
  dir.write("._kept.pdf", pdfNamed("._kept.pdf"));
  RunResult r = tagmend({"batch", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc.is_array());
  std::vector<std::string> outputs;
  for (const auto& rec : doc) outputs.push_back(rec.value("output", "?"));
  EXPECT_EQ((std::vector<std::string>{"._kept_fixed.pdf", "report_fixed.pdf"}), outputs);
  int uploads = 0;
  for (const auto& request : sandbox.requests()) uploads += request["method"] == "POST";
  EXPECT_EQ(2, uploads);
  EXPECT_EQ(appleDouble, testsupport::readFile(dir.file("._report.pdf")));
}

TEST_F(FixCommand, BatchRefusals) {
  RunResult r = tagmend({"batch", "."});
  EXPECT_EQ("tagmend: no source PDFs found in directory\n", r.err);
  dir.write("done.txt", "the source of done_fixed.pdf");
  dir.write("done_fixed.pdf", tinyPDF());
  dir.write("._report.pdf", std::string("\x00\x05\x16\x07", 4));
  r = tagmend({"batch", "."});
  EXPECT_EQ("tagmend: no source PDFs found in directory\n", r.err);
  r = tagmend({"batch", "missing-dir"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("missing-dir"));
  EXPECT_TRUE(sandbox.requests().empty());
}

// The balance the sandbox reports: every credit a run reserved and kept is gone from it.
int availableCredits(const testsupport::Sandbox& sandbox) {
  testsupport::SandboxReply reply =
      sandbox.send("GET", "/api/v1/usage", {"Authorization: Bearer " + sandbox.apiKey()}, "");
  return nlohmann::json::parse(reply.body).value("available_documents", -1);
}

TEST_F(FixCommand, ASecondBatchOverAFinishedFolderSpendsNothing) {
  for (const char* name : {"b.pdf", "c.pdf", "memo-review-noartifact.pdf"}) {
    dir.write(name, pdfNamed(name));
  }
  dir.write(".tagmend-12345.pdf", "%PDF-1.7 partial");
  auto uploads = [&] {
    int n = 0;
    for (const auto& request : sandbox.requests()) {
      if (request["method"] == "POST" && request["target"] == "/api/v1/jobs") ++n;
    }
    return n;
  };
  int before = availableCredits(sandbox);
  RunResult r = tagmend({"batch", "."});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", r.err);
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(3u, doc.size()) << r.out;
  EXPECT_EQ("b_fixed.pdf", doc[0].value("output", ""));
  EXPECT_EQ("c_fixed.pdf", doc[1].value("output", ""));
  EXPECT_EQ("memo-review-noartifact.pdf", doc[2].value("input", ""));
  EXPECT_EQ(3, uploads());
  // The review without artifact returned its credit: two credits for two outputs.
  EXPECT_EQ(before - 2, availableCredits(sandbox));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".tagmend-12345_fixed.pdf")));

  sandbox.clearRequests();
  r = tagmend({"batch", "."});
  // Files found finished are no failures.
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(before - 2, availableCredits(sandbox));
  // Nothing is sent again: the outputs are the ones tagmend wrote from these contents, and the
  // review without artifact, whose outcome writes nothing, is the job of the first run, read
  // again.
  EXPECT_EQ(0, uploads());
  doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(3u, doc.size()) << r.out;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ("skipped", doc[i].value("status", "")) << doc[i].dump();
    EXPECT_FALSE(doc[i].contains("reason")) << doc[i].dump();
  }
  EXPECT_EQ(true, doc[2].value("resumed", false)) << doc[2].dump();
  EXPECT_EQ("needs_human_review", doc[2].value("status", ""));
}

// Spellings of one name map to one output: none of them is sent, and each says which others
// it shares its output with; a second run refuses them alike, sending nothing.
TEST_F(FixCommand, ABatchRefusesFilesWhoseOutputsWouldShareAName) {
  for (const char* name : {"a.PDF", "a.Pdf", "a.pdf", "b.pdf"}) dir.write(name, pdfNamed(name));
  const std::size_t spellings = testsupport::namesIn(dir.path()).size() - 1;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    sandbox.clearRequests();
    RunResult r = tagmend({"batch", "."});
    auto doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(spellings + 1, doc.size()) << r.out;
    if (spellings < 2) continue;  // a file system that ignores letter case holds one of them
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("tagmend: " + std::to_string(spellings) + " of " + std::to_string(spellings + 1) +
                  " files were not fixed: " + std::to_string(spellings) + " refused\n",
              r.err);
    for (std::size_t i = 0; i < spellings; ++i) {
      EXPECT_EQ("refused", doc[i].value("status", "")) << doc[i].dump();
      for (std::size_t j = 0; j < spellings; ++j) {
        if (j == i) continue;
        EXPECT_NE(std::string::npos, doc[i].value("error", "").find(doc[j].value("input", "?")))
            << doc[i].dump();
      }
    }
    EXPECT_EQ(run == 0 ? "completed" : "skipped", doc[spellings].value("status", ""));
    int uploads = 0;
    for (const auto& request : sandbox.requests()) uploads += request["method"] == "POST";
    EXPECT_EQ(run == 0 ? 1 : 0, uploads);
    EXPECT_FALSE(std::filesystem::exists(dir.file("a_fixed.pdf")));
  }
}

// A refused key or an empty balance answers every further upload the same way: the run ends
// there, and the files not tried are recorded without a request.
TEST_F(FixCommand, ABatchStopsAtARefusalOfTheKeyOrTheBalance) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(name, pdfNamed(name));
  sandbox.script({{"method", "POST"},
                  {"path", "/api/v1/jobs"},
                  {"status", 402},
                  {"body", R"({"error":"no document credits available"})"}});
  RunResult r = tagmend({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: 3 of 3 files failed\n", r.err);
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(3u, doc.size());
  EXPECT_EQ(R"(API HTTP 402: {"error":"no document credits available"})", doc[0]["error"]);
  for (int i : {1, 2}) {
    EXPECT_EQ("not submitted; the service refused an earlier upload with API HTTP 402",
              doc[i]["error"]);
  }
  EXPECT_EQ(1u, sandbox.requests().size());
}

}  // namespace
