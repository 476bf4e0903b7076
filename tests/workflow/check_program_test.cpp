// The local check in the built program: `tagmend check` over a tree, the submit command and
// the dry run against the sandbox, and the facts of a source and of its output that a fix
// leaves in the ledger.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/pdf_maker.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;
using testsupport::makePDF;
using testsupport::PDFShape;
using testsupport::RunResult;

PDFShape pages(int n) {
  PDFShape shape;
  shape.pages = n;
  return shape;
}

class CheckProgram : public ::testing::Test {
 protected:
  explicit CheckProgram(std::vector<std::string> sandboxArgs = {"--job-ms", "0"})
      : sandbox(std::move(sandboxArgs)) {}

  RunResult tagmend(const std::vector<std::string>& args, bool withKey = true) {
    std::map<std::string, std::string> env;
    if (withKey)
      env = {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}};
    return testsupport::runTagmend(args, env, "", home.path(), dir.path());
  }
  std::string write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
    return dir.write(name, content);
  }
  std::size_t requests() { return sandbox.requests().size(); }

  // The facts column of each row of a table of the ledger, by its first column.
  std::map<std::string, json> facts(const char* sql) {
    std::map<std::string, json> rows;
    sqlite3* db = nullptr;
    const std::string file = home.path() + "/.local/state/tagmend/ledger.db";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
          rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
              text.empty() ? json() : json::parse(text);
        }
        sqlite3_finalize(stmt);
      }
    }
    sqlite3_close(db);
    return rows;
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

// A tree of PDFs read without a key: one record per PDF, in the order a batch takes them, and
// nothing sent anywhere.
TEST_F(CheckProgram, ReadsATreeAndSendsNothing) {
  PDFShape tagged;
  tagged.tagged = true;
  tagged.lang = "en-GB";
  tagged.title = "Annual report";
  tagged.displayDocTitle = true;
  tagged.figures = 2;
  tagged.figuresWithAlt = 1;
  PDFShape scan = pages(3);
  scan.text = false;
  PDFShape locked;
  locked.userPassword = "user";
  locked.ownerPassword = "owner";
  write("index.pdf", makePDF(tagged));
  write("docs/long.pdf", makePDF(pages(41)));
  write("docs/locked.pdf", makePDF(locked));
  write("docs/scans/scan.pdf", makePDF(scan));
  write("docs/notes.txt", "not a PDF");

  RunResult r = tagmend({"check", "."}, false);
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(
      "tagmend: 3 PDFs in folders below were not read; tagmend check --recursive includes "
      "them\n",
      r.err);
  json records = json::parse(r.out);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("index.pdf", records[0]["path"]);
  EXPECT_EQ(true, records[0]["tagged"]);
  EXPECT_EQ("en-GB", records[0]["lang"]);
  EXPECT_EQ("Annual report", records[0]["title"]);
  EXPECT_EQ(true, records[0]["display_doc_title"]);
  EXPECT_EQ(2, records[0]["figures"]);
  EXPECT_EQ(1, records[0]["figures_without_alt"]);
  EXPECT_EQ(json::array({"Helvetica"}), records[0]["fonts_not_embedded"]);

  r = tagmend({"check", "--recursive", ".", "docs/notes.txt"}, false);
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", r.err);
  records = json::parse(r.out);
  std::vector<std::string> paths;
  for (const json& record : records) paths.push_back(record["path"]);
  EXPECT_EQ((std::vector<std::string>{"index.pdf", "docs/locked.pdf", "docs/long.pdf",
                                      "docs/scans/scan.pdf", "docs/notes.txt"}),
            paths);
  EXPECT_EQ(false, records[1]["readable"]);
  EXPECT_EQ(true, records[1]["needs_password"]);
  EXPECT_EQ(41, records[2]["pages"]);
  EXPECT_EQ(true, records[2]["text_layer"]);
  EXPECT_EQ(3, records[3]["pages"]);
  EXPECT_EQ(false, records[3]["text_layer"]);
  EXPECT_EQ(false, records[4]["readable"]);
  EXPECT_EQ(0u, requests());

  // A path that is not there fails before anything is printed.
  r = tagmend({"check", "index.pdf", "missing.pdf"}, false);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("missing.pdf")) << r.err;
  r = tagmend({"check"}, false);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: usage: tagmend check PATH...\n", r.err);
}

// submit refuses what the check refuses, with nothing sent; --no-check leaves it to the
// service, which refuses the document itself and reserves nothing.
TEST_F(CheckProgram, SubmitRefusesALongDocumentAndNoCheckLeavesItToTheService) {
  write("long.pdf", makePDF(pages(26)));
  RunResult r = tagmend({"submit", "long.pdf"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: PDF has 26 pages; the service takes at most 25\n", r.err);
  EXPECT_EQ(0u, requests());

  r = tagmend({"--no-check", "submit", "long.pdf"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("422")) << r.err;
  EXPECT_EQ(1u, requests());
}

// After a fix, the ledger holds the facts of the source and of the output beside each other; a
// download that qpdf cannot read is kept under its name, and its facts say so.
TEST_F(CheckProgram, AFixLeavesTheFactsOfItsSourceAndOutputInTheLedger) {
  const std::string source = makePDF(pages(3));
  write("report.pdf", source);
  RunResult r = tagmend({"report.pdf"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::map<std::string, json> documents = facts("SELECT sha256, facts FROM documents");
  ASSERT_EQ(1u, documents.size());
  const json& before = documents.begin()->second;
  EXPECT_EQ(true, before["readable"]);
  EXPECT_EQ(3, before["pages"]);
  std::map<std::string, json> outputs = facts("SELECT path, facts FROM outputs");
  ASSERT_EQ(1u, outputs.count(dir.file("report_fixed.pdf")));
  const json& after = outputs[dir.file("report_fixed.pdf")];
  EXPECT_EQ(true, after["readable"]);
  EXPECT_EQ(3, after["pages"]);
  EXPECT_EQ(before["tagged"], after["tagged"]);

  // An artifact that passes for a whole PDF but is none.
  write("memo.pdf", makePDF(pages(2)));
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/J9"},
                  {"body", R"({"job_id":"J9","status":"completed"})"},
                  {"times", 0}});
  sandbox.script({{"method", "POST"},
                  {"path", "/api/v1/jobs"},
                  {"status", 202},
                  {"body", R"({"job_id":"J9","status":"queued"})"}});
  sandbox.script({{"path", "/api/v1/jobs/J9/pdf"}, {"body_bytes", 5000}, {"pdf", true}});
  r = tagmend({"memo.pdf"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("memo_fixed.pdf")));
  outputs = facts("SELECT path, facts FROM outputs");
  const json& unreadable = outputs[dir.file("memo_fixed.pdf")];
  EXPECT_EQ(false, unreadable["readable"]);
  EXPECT_FALSE(unreadable.value("error", "").empty());
}

class CheckProgramPlan : public CheckProgram {
 protected:
  CheckProgramPlan() : CheckProgram({"--job-ms", "0", "--max-pages", "3"}) {}
};

// The dry run holds each file to the page limit the service reports, which it reads anyway;
// a run without it holds the files to the standard document's 25 pages, and the service
// refuses the rest itself.
TEST_F(CheckProgramPlan, TheDryRunUsesTheServicesPageLimit) {
  write("a-short.pdf", makePDF(pages(3)));
  write("b-longer.pdf", makePDF(pages(4)));
  RunResult r = tagmend({"batch", "--dry-run", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  json plan = json::parse(r.out);
  EXPECT_EQ("submit", plan["files"][0]["action"]);
  EXPECT_EQ(3, plan["files"][0]["pages"]);
  EXPECT_EQ("refuse", plan["files"][1]["action"]);
  EXPECT_EQ("PDF has 4 pages; the service takes at most 3", plan["files"][1]["error"]);
  EXPECT_EQ(1, plan["credits"]);
  ASSERT_EQ(1u, requests());
  EXPECT_EQ("/api/v1/usage", sandbox.requests()[0]["target"]);

  sandbox.clearRequests();
  r = tagmend({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  json records = json::parse(r.out);
  EXPECT_EQ("completed", records[0]["status"]);
  EXPECT_EQ("error", records[1]["status"]);
  EXPECT_NE(std::string::npos, records[1]["error"].get<std::string>().find("422"));
}

}  // namespace
