// The local reading of each PDF before a credit is reserved, through every path that sends a
// file: the fix, the batch, its dry run and the tool server's submit_pdf, over a fake service.
// What is refused sends nothing; what is read leaves its facts in the ledger.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "front/records.h"
#include "mcp/credit_limit.h"
#include "mcp/folders.h"
#include "mcp/tools.h"
#include "platform/env.h"
#include "support/fake_service.h"
#include "support/fakes.h"
#include "support/pdf_maker.h"
#include "workflow/batch.h"
#include "workflow/fix.h"

namespace {

using testsupport::FakeService;
using testsupport::PDFShape;
using workflow::FixStop;
using Damage = PDFShape::Damage;

// One document of the table: its shape, and what the check makes of it.
struct Case {
  const char* name;  // the file's name
  PDFShape shape;
  std::string refusal;             // empty: it is sent
  std::vector<std::string> notes;  // what the dry run notes of it
  std::int64_t pages;              // the local count; 0 for a document qpdf cannot read
};

PDFShape pages(int n) {
  PDFShape shape;
  shape.pages = n;
  return shape;
}
PDFShape locked(const char* user, const char* owner) {
  PDFShape shape;
  shape.userPassword = user;
  shape.ownerPassword = owner;
  return shape;
}
PDFShape damaged(Damage damage) {
  PDFShape shape;
  shape.damage = damage;
  return shape;
}
PDFShape tagged() {
  PDFShape shape;
  shape.tagged = true;
  shape.lang = "en";
  return shape;
}
PDFShape scan() {
  PDFShape shape;
  shape.pages = 2;
  shape.text = false;
  return shape;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a-long.pdf", pages(26), "PDF has 26 pages; the service takes at most 25", {}, 26},
      {"b-user-password.pdf",
       locked("user", "owner"),
       "PDF is password-protected; remove the password and send it again",
       {},
       0},
      {"c-owner-password.pdf", locked("", "owner"), "", {}, 1},
      {"d-beyond-repair.pdf",
       damaged(Damage::kBeyondRepair),
       "not a readable PDF: d-beyond-repair.pdf: unable to find trailer dictionary while "
       "recovering damaged file",
       {},
       0},
      {"e-repairable.pdf", damaged(Damage::kRepairable), "", {}, 1},
      {"f-tagged.pdf", tagged(), "", {front::kNoteTagged}, 1},
      {"g-scan.pdf", scan(), "", {front::kNoteNoText}, 2},
  };
  return table;
}

std::size_t accepted() {
  std::size_t n = 0;
  for (const Case& c : cases()) n += c.refusal.empty();
  return n;
}

struct CheckWorld : testsupport::ServiceWorld<> {
  CheckWorld() {
    // A key that no fact holds: everything entered or printed has the key removed.
    config.APIKey = "sk-check-5e1f0a";
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
  }
  std::string write(const Case& c) { return dir.write(c.name, testsupport::makePDF(c.shape)); }
  void writeAll() {
    for (const Case& c : cases()) write(c);
  }

  testsupport::TempDir state;
};

TEST(LocalCheck, TheFixSendsOnlyWhatTheServiceCanTake) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    CheckWorld w;
    workflow::FixOutcome fixed = workflow::fixFile(w.ctx(), w.config, w.write(c));
    if (c.refusal.empty()) {
      EXPECT_EQ(FixStop::kNone, fixed.stop) << fixed.cause.message();
      EXPECT_EQ(1, w.uploads());
      continue;
    }
    EXPECT_EQ(FixStop::kRefused, fixed.stop);
    EXPECT_EQ(c.refusal, fixed.cause.message());
    EXPECT_EQ(c.refusal, front::fixError(fixed).message());
    EXPECT_TRUE(w.http.sent().empty());
  }
}

// --no-check: the file goes as it is, for the service's own repair to try.
TEST(LocalCheck, WithoutTheCheckEveryFileIsSent) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    CheckWorld w;
    workflow::FixOptions options;
    options.checkPDF = false;
    workflow::FixOutcome fixed = workflow::fixFile(w.ctx(), w.config, w.write(c), options);
    EXPECT_EQ(FixStop::kNone, fixed.stop) << fixed.cause.message();
    EXPECT_EQ(1, w.uploads());
  }
}

// What does not begin as a PDF is sent unread, as before: the service may take other formats.
TEST(LocalCheck, AFileThatClaimsNoPDFIsSentUnread) {
  CheckWorld w;
  std::string tiff = w.dir.write("scan.tiff", std::string("II*\0", 4) + "scanned page");
  workflow::FixOutcome fixed = workflow::fixFile(w.ctx(), w.config, tiff);
  EXPECT_EQ(FixStop::kNone, fixed.stop) << fixed.cause.message();
  EXPECT_EQ(1, w.uploads());
}

TEST(LocalCheck, ABatchSendsOnlyWhatTheServiceCanTake) {
  CheckWorld w;
  w.writeAll();
  workflow::BatchOutcome run = workflow::batchFix(w.ctx(), w.config, w.dir.path());
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_EQ(cases().size(), run.items.size());
  for (std::size_t i = 0; i < run.items.size(); ++i) {
    const Case& c = cases()[i];
    SCOPED_TRACE(c.name);
    const workflow::FixOutcome& outcome = run.items[i].outcome;
    base::Value record = front::batchRecord(w.config, run.items[i]);
    if (c.refusal.empty()) {
      EXPECT_EQ(FixStop::kNone, outcome.stop) << outcome.cause.message();
      EXPECT_EQ("completed", record["status"]);
    } else {
      EXPECT_EQ(FixStop::kRefused, outcome.stop);
      EXPECT_EQ("refused", record["status"]);
      EXPECT_EQ(c.refusal, record["error"]);
    }
  }
  EXPECT_EQ(static_cast<int>(accepted()), w.uploads());
}

// The dry run says what the run would do with each file, its local page count and notes,
// sending nothing; the page limit it holds each file to is the one it is given.
TEST(LocalCheck, ThePlanShowsTheRefusalsAndTheNotes) {
  CheckWorld w;
  w.writeAll();
  workflow::BatchOptions options;
  int asked = 0;
  options.pageLimit = [&]() -> base::Result<std::int64_t> {
    ++asked;
    return std::int64_t{25};
  };
  base::Result<workflow::Plan> plan = workflow::planBatch(w.ctx(), w.config, w.dir.path(), options);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(1, asked);
  service::UsageResponse usage;
  usage.AvailableDocuments = 100;
  base::Value record = front::planRecord(*plan, usage);
  ASSERT_EQ(cases().size(), record["files"].size());
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const Case& c = cases()[i];
    SCOPED_TRACE(c.name);
    const base::Value& file = record["files"][i];
    EXPECT_EQ(c.refusal.empty() ? "submit" : "refuse", file["action"]);
    if (!c.refusal.empty()) {
      EXPECT_EQ(c.refusal, file["error"]);
    }
    if (c.pages > 0) {
      EXPECT_EQ(c.pages, file.value("pages", -1));
    } else {
      EXPECT_FALSE(file.contains("pages"));
    }
    EXPECT_EQ(c.notes, file.value("notes", std::vector<std::string>()));
  }
  EXPECT_EQ(static_cast<std::int64_t>(accepted()), record["credits"]);
  EXPECT_TRUE(w.http.sent().empty());

  // A service that takes 30 pages takes the long document; one whose limit cannot be read
  // ends the plan with that failure.
  options.pageLimit = [] { return base::Result<std::int64_t>(std::int64_t{30}); };
  plan = workflow::planBatch(w.ctx(), w.config, w.dir.path(), options);
  ASSERT_TRUE(plan);
  EXPECT_EQ(workflow::PlanAction::kSubmit, plan->items[0].action);
  options.pageLimit = [] { return base::Result<std::int64_t>(base::Error("API HTTP 503: down")); };
  plan = workflow::planBatch(w.ctx(), w.config, w.dir.path(), options);
  ASSERT_FALSE(plan);
  EXPECT_EQ("API HTTP 503: down", plan.error().message());
  EXPECT_TRUE(w.http.sent().empty());
}

TEST(LocalCheck, TheToolServerSendsOnlyWhatTheServiceCanTake) {
  const mcp::Tool* submit = mcp::findTool("submit_pdf");
  ASSERT_NE(nullptr, submit);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    CheckWorld w;
    mcp::CreditLimit credits;
    mcp::Folders anyFolder;
    mcp::Allowance allowance{credits, anyFolder};
    base::Result<base::Value> job =
        submit->run(w.ctx(), w.config, {{"file_path", w.write(c)}}, allowance);
    if (c.refusal.empty()) {
      ASSERT_TRUE(job) << job.error().message();
      EXPECT_EQ(1, w.uploads());
      continue;
    }
    ASSERT_FALSE(job);
    EXPECT_EQ(c.refusal, job.error().message());
    EXPECT_TRUE(w.http.sent().empty());
  }
}

// The facts the ledger keeps, read back from its database: of each document by its digest,
// and of each output by its path.
struct LedgerFacts {
  std::map<std::string, std::string> documents;  // sha256 to facts
  std::map<std::string, std::string> outputs;    // path to facts
};
LedgerFacts ledgerFacts(const std::string& file) {
  LedgerFacts facts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return facts;
  }
  auto read = [&](const char* sql, std::map<std::string, std::string>& into) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      into[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
    sqlite3_finalize(stmt);
  };
  read("SELECT sha256, facts FROM documents", facts.documents);
  read("SELECT path, facts FROM outputs", facts.outputs);
  sqlite3_close(db);
  return facts;
}

// A run that reads a source enters its facts, refused or sent; the output written is read
// when it comes back and its facts are entered beside the source's.
TEST(LocalCheck, TheLedgerKeepsTheFactsOfEachSourceAndOutput) {
  CheckWorld w;
  std::map<std::string, std::string> digests;  // file name to the digest of its content
  for (const Case& c : cases()) {
    std::string path = w.write(c);
    base::Result<ledger::Content> content = testsupport::contentOf(w.ctx(), path);
    ASSERT_TRUE(content);
    digests[c.name] = content->sha256;
    ledger::Opened opened = ledger::open(w.os, w.config);
    ASSERT_TRUE(opened.ledger) << opened.notice;
    workflow::FixOptions options;
    options.ledger = opened.ledger.get();
    (void)workflow::fixFile(w.ctx(), w.config, path, options);
  }
  std::optional<std::string> state = platform::stateDirectory(w.env);
  ASSERT_TRUE(state);
  LedgerFacts kept = ledgerFacts(platform::joinPath(*state, "ledger.db"));
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    base::Result<pdf::Facts> want = pdf::factsOf(testsupport::makePDF(c.shape), c.name);
    ASSERT_TRUE(want);
    EXPECT_EQ(pdf::toJSON(*want), kept.documents[digests[c.name]]);
  }
  // The outputs are the fake service's tagged artifact.
  base::Result<pdf::Facts> artifact = pdf::factsOf(FakeService::artifact(), "");
  ASSERT_TRUE(artifact);
  EXPECT_EQ(accepted(), kept.outputs.size());
  for (const auto& [path, facts] : kept.outputs) {
    SCOPED_TRACE(path);
    EXPECT_EQ(pdf::toJSON(*artifact), facts);
    EXPECT_NE(std::string::npos, facts.find(R"("tagged":true)"));
  }
}

}  // namespace
