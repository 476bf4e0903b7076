// The fix command and the batch run, end to end: the built program against the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using testsupport::RunResult;

const std::string kPDF = "%PDF-1.7\n1 0 obj << /Type /Page >> endobj\n%%EOF\n";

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
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name.rfind(".tagmend-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

TEST_F(FixCommand, CompletedJobWritesFixedPDF) {
  dir.write("report.PDF", kPDF);
  RunResult r = tagmend({"report.PDF"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::string id = jobID(r.out);
  EXPECT_EQ("{\n  \"credit_returned\": false,\n  \"job_id\": \"" + id +
                "\",\n  \"output\": \"report_fixed.pdf\",\n  \"pages\": 1,\n"
                "  \"status\": \"completed\"\n}\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kPDF + "\n% remediated by tagmend-sandbox\n",
            testsupport::readFile(dir.file("report_fixed.pdf")));
#ifndef _WIN32  // permission bits are a POSIX rule
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.file("report_fixed.pdf").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
#endif
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FixCommand, ReviewWithArtifactWritesLabelledFile) {
  dir.write("memo-review.pdf", kPDF);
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
  dir.write("memo-review-noartifact.pdf", kPDF);
  RunResult r = tagmend({"memo-review-noartifact.pdf"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::string id = jobID(r.out);
  EXPECT_EQ("{\n  \"credit_returned\": true,\n  \"job_id\": \"" + id +
                "\",\n  \"message\": \"No review artifact is available\",\n"
                "  \"status\": \"needs_human_review\"\n}\n",
            r.out);
  EXPECT_FALSE(pdfRequested());
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()),
                             std::filesystem::directory_iterator()));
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
    dir.write(c.name, kPDF);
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

TEST_F(FixCommand, ExistingOutputIsNeverOverwritten) {
  dir.write("report.pdf", kPDF);
  dir.write("report_fixed.pdf", "earlier result");
  RunResult r = tagmend({"report.pdf"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("report_fixed.pdf"));
  EXPECT_NE(std::string::npos, r.err.find("; job remains finished; resume with tagmend download "));
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n'));
  EXPECT_EQ("earlier result", testsupport::readFile(dir.file("report_fixed.pdf")));
  EXPECT_TRUE(pdfRequested());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FixCommand, BatchFixesSourcePDFsInNameOrder) {
  for (const char* name : {"a2.pdf", "B.pdf", "a10.pdf", "a.pdf", "notes.txt", "z-fail.pdf",
                           "a_fixed.pdf", "old_NEEDS-REVIEW.PDF", "empty.pdf"}) {
    dir.write(name, std::string(name) == "empty.pdf" ? "" : kPDF);
  }
  std::filesystem::create_directory(dir.file("sub.pdf"));
  RunResult r = tagmend({"batch", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_TRUE(doc.is_array());
  std::vector<std::string> order;
  for (const auto& rec : doc) {
    order.push_back(rec.contains("output") ? rec["output"].get<std::string>()
                                           : rec.value("input", "?"));
  }
  EXPECT_EQ((std::vector<std::string>{"B_fixed.pdf", "a.pdf", "a10_fixed.pdf", "a2_fixed.pdf",
                                      "empty.pdf", "z-fail.pdf"}),
            order);
  // An earlier output of the same name is refused, not overwritten.
  EXPECT_EQ(kPDF, testsupport::readFile(dir.file("a_fixed.pdf")));
  EXPECT_EQ("error", doc[1]["status"]);
  EXPECT_EQ("error", doc[4]["status"]);
  EXPECT_EQ(
      "PDF must be a regular file between 1 byte and 25 MB; the server also enforces 25 pages",
      doc[4]["error"]);
  EXPECT_EQ("error", doc[5]["status"]);
  EXPECT_EQ(0u, doc[5]["error"].get<std::string>().find("job "));
  EXPECT_TRUE(std::filesystem::exists(dir.file("B_fixed.pdf")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("a10_fixed.pdf")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub_fixed.pdf")));
}

TEST_F(FixCommand, BatchRefusals) {
  RunResult r = tagmend({"batch", "."});
  EXPECT_EQ("tagmend: no source PDFs found in directory\n", r.err);
  dir.write("done_fixed.pdf", kPDF);
  r = tagmend({"batch", "."});
  EXPECT_EQ("tagmend: no source PDFs found in directory\n", r.err);
  r = tagmend({"batch", "missing-dir"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("missing-dir"));
  EXPECT_TRUE(sandbox.requests().empty());
}

}  // namespace
