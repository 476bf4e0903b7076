// The record of an archive, in the process over the fake service: each state a file can be
// in, read from what real runs left in the ledger and the files as they stand.
#include "report/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/fake_service.h"
#include "support/fakes.h"
#include "workflow/batch.h"

namespace {

using testsupport::FakeService;

struct ReportWorld : testsupport::ServiceWorld<> {
  ReportWorld() {
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
    opened = ledger::open(os, config);
  }
  std::string pdf(const std::string& name, const std::string& extra = "") {
    std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
    return dir.write(name, FakeService::artifact() + "% " + name + extra + "\n");
  }
  workflow::BatchOutcome batch(workflow::BatchOptions options = {}) {
    options.ledger = opened.ledger.get();
    options.recursive = true;
    return workflow::batchFix(ctx(), config, dir.path(), options);
  }
  std::map<std::string, report::Row> rows() {
    std::map<std::string, report::Row> rows;
    report::Options options;
    options.recursive = true;
    base::Error err = report::eachRow(
        ctx(), config, dir.path(), opened.ledger.get(), options, [&](const report::Row& row) {
          rows[row.folder.empty() ? row.file : row.folder + "/" + row.file] = row;
          return true;
        });
    EXPECT_FALSE(err) << err.message();
    return rows;
  }
  testsupport::TempDir state;
  ledger::Opened opened;
};

TEST(Report, TellsWhereEachFileStands) {
  ReportWorld w;
  ASSERT_TRUE(w.opened.ledger) << w.opened.notice;
  w.pdf("a.pdf");
  w.pdf("b-review.pdf");
  w.pdf("c-fail.pdf");
  w.dir.write("d-empty.pdf", "");
  w.pdf("e.pdf");
  w.pdf("h.pdf");
  w.dir.write("h_fixed.pdf", "made by someone else");
  w.pdf("sub/one.pdf", "same content");
  w.batch();
  // Moved, with its output, after its fix; changed since its fix; and a second path of a
  // content fixed before.
  std::filesystem::create_directories(w.dir.file("moved"));
  std::filesystem::rename(w.dir.file("a.pdf"), w.dir.file("moved/a.pdf"));
  std::filesystem::rename(w.dir.file("a_fixed.pdf"), w.dir.file("moved/a_fixed.pdf"));
  w.pdf("e.pdf", " and more since");
  std::filesystem::copy_file(w.dir.file("sub/one.pdf"), w.dir.file("sub/two.pdf"));
  // Held back by a second run's limit, and never sent.
  w.pdf("y-held.pdf");
  workflow::BatchOptions held;
  held.maxCredits = 0;
  w.batch(held);
  w.pdf("z-new.pdf");

  std::map<std::string, report::Row> rows = w.rows();
  struct Case {
    const char* file;
    report::State state;
    bool job;
  };
  const Case cases[] = {
      {"moved/a.pdf", report::State::kFixed, true},
      {"b-review.pdf", report::State::kNeedsReview, true},
      {"c-fail.pdf", report::State::kFailed, true},
      {"d-empty.pdf", report::State::kRefused, false},
      {"e.pdf", report::State::kStale, true},
      {"h.pdf", report::State::kForeign, false},
      {"sub/one.pdf", report::State::kFixed, true},
      {"sub/two.pdf", report::State::kFixed, true},
      {"y-held.pdf", report::State::kHeld, false},
      {"z-new.pdf", report::State::kNotSent, false},
  };
  ASSERT_EQ(std::size(cases), rows.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(1u, rows.count(c.file));
    const report::Row& row = rows[c.file];
    EXPECT_EQ(report::stateName(c.state), std::string(report::stateName(row.state))) << row.reason;
    EXPECT_EQ(c.job, !row.jobID.empty()) << row.jobID;
  }
  // The service's explanation and the local refusal are the reasons; a refused file spent
  // nothing, a fixed one its credit, a review returned its own.
  EXPECT_FALSE(rows["c-fail.pdf"].reason.empty());
  EXPECT_NE(std::string::npos, rows["d-empty.pdf"].reason.find("regular file"));
  EXPECT_EQ(1, rows["moved/a.pdf"].creditsSpent);
  EXPECT_EQ(1, rows["b-review.pdf"].creditsReturned);
  EXPECT_EQ(0, rows["d-empty.pdf"].creditsSpent + rows["d-empty.pdf"].creditsReturned);
  // Two paths of one content are one document: one job.
  EXPECT_EQ(rows["sub/one.pdf"].jobID, rows["sub/two.pdf"].jobID);
  // The report sends nothing.
  const std::size_t requests = w.http.sent().size();
  (void)w.rows();
  EXPECT_EQ(requests, w.http.sent().size());
}

// A run that stopped waiting left its job running at the service: the file is in progress, not
// failed.
TEST(Report, AJobLeftRunningIsInProgress) {
  ReportWorld w;
  ASSERT_TRUE(w.opened.ledger) << w.opened.notice;
  w.pdf("a.pdf");
  w.service.intercept =
      [](const platform::HttpRequest& r) -> std::optional<testsupport::FakeHttp::Reply> {
    if (r.method != "GET" || testsupport::FakeService::pathOf(r) != "/jobs/J1") return {};
    return testsupport::FakeHttp::Reply{200, {}, R"({"job_id":"J1","status":"processing"})", ""};
  };
  w.config.WaitTimeout = std::chrono::minutes(1);
  EXPECT_EQ(1, w.batch().credits);
  std::map<std::string, report::Row> rows = w.rows();
  ASSERT_EQ(1u, rows.count("a.pdf"));
  EXPECT_EQ("in progress", std::string(report::stateName(rows["a.pdf"].state)))
      << rows["a.pdf"].reason;
  EXPECT_EQ("J1", rows["a.pdf"].jobID);
}

TEST(ReportCounts, CountWhatNeedsAPerson) {
  report::Counts counts;
  for (report::State state :
       {report::State::kFixed, report::State::kFixed, report::State::kNeedsReview,
        report::State::kFailed, report::State::kRefused, report::State::kStale,
        report::State::kHeld, report::State::kNotSent, report::State::kForeign,
        report::State::kInProgress}) {
    report::Row row;
    row.state = state;
    row.creditsSpent = state == report::State::kFixed;
    counts.add(row);
  }
  EXPECT_EQ(10, counts.files);
  EXPECT_EQ(2, counts.of(report::State::kFixed));
  EXPECT_EQ(5, counts.needingPerson());
  EXPECT_EQ(2, counts.creditsSpent);
}

}  // namespace
