// One credit per document: the fix workflow against the ledger, in the process, over the
// fake service. Which earlier job is followed, which file is sent again, and the claim that
// keeps two runs off the same content.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ledger/ledger.h"
#include "service/submit.h"
#include "support/fake_service.h"
#include "support/fakes.h"
#include "workflow/batch.h"
#include "workflow/fix.h"

namespace {

using testsupport::FakeHttp;
using testsupport::FakeService;
using workflow::FixStop;

// Files whose lock can be made to look taken by another run, and to change meanwhile.
class ClaimedFiles : public testsupport::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  base::Result<std::unique_ptr<platform::FileLock>> tryLock(const std::string& path,
                                                            std::int64_t offset,
                                                            bool shared) override {
    // The bytes from 2 on are the contents' claims.
    if (offset >= 2 && busyLooks > 0) {
      --busyLooks;
      if (busyLooks == 0 && whileBusy) whileBusy();
      return std::unique_ptr<platform::FileLock>();
    }
    return inner_.tryLock(path, offset, shared);
  }
  int busyLooks = 0;                // looks that find the claim taken
  std::function<void()> whileBusy;  // runs at the last of them
};

// A run's world with a ledger of its own: real files, a fake clock and the fake service.
struct ResumeWorld : testsupport::ServiceWorld<ClaimedFiles> {
  ResumeWorld() {
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
  }

  std::string pdf(const std::string& name, const std::string& extra = "") {
    return dir.write(name, FakeService::artifact() + "% " + name + extra + "\n");
  }
  workflow::FixOutcome fix(const std::string& path, workflow::FixOptions options = {}) {
    ledger::Opened opened = ledger::open(os, config);
    options.ledger = opened.ledger.get();
    return workflow::fixFile(ctx(), config, path, options);
  }

  testsupport::TempDir state;
};

TEST(FollowsEarlierJob, FollowsWhatHoldsACreditOrAnArtifactStillToFetch) {
  struct Case {
    const char* status;
    bool resendReviews;
    bool reviewArtifactExists;
    bool follows;
  };
  const Case cases[] = {
      {"", false, false, true},  // sent, nothing read since
      {"queued", false, false, true},
      {"processing", true, true, true},
      {"completed", false, false, true},
      {"completed", true, true, true},
      {"failed", false, false, false},
      {"needs_human_review", false, false, true},
      {"needs_human_review", true, false, false},
      {"needs_human_review", false, true, false},
      {"Completed", false, false, true},  // not final: still running
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.resendReviews ? " resend" : "") +
                 (c.reviewArtifactExists ? " artifact" : ""));
    ledger::Job job;
    job.jobID = "J1";
    job.status = c.status;
    EXPECT_EQ(c.follows, workflow::followsEarlierJob(job, c.resendReviews, c.reviewArtifactExists));
  }
}

TEST(Resume, ASecondFixFollowsTheFirstJobInsteadOfPayingAgain) {
  ResumeWorld w;
  std::string input = w.pdf("a.pdf");
  workflow::FixOutcome first = w.fix(input);
  ASSERT_EQ(FixStop::kNone, first.stop) << first.cause.message();
  EXPECT_FALSE(first.resumed);
  ASSERT_TRUE(std::filesystem::remove(first.output));

  workflow::FixOutcome second = w.fix(input);
  ASSERT_EQ(FixStop::kNone, second.stop) << second.cause.message();
  EXPECT_TRUE(second.resumed);
  EXPECT_EQ(first.jobID, second.jobID);
  EXPECT_EQ(first.output, second.output);
  EXPECT_TRUE(std::filesystem::exists(second.output));
  EXPECT_EQ(1, w.uploads());
  EXPECT_EQ(1, w.service.spent());

  // The same content under another name is the same document.
  workflow::FixOutcome copy = w.fix(w.dir.write("copy.pdf", *testsupport::readFile(input)));
  ASSERT_EQ(FixStop::kNone, copy.stop) << copy.cause.message();
  EXPECT_TRUE(copy.resumed);
  EXPECT_EQ(first.jobID, copy.jobID);
  EXPECT_TRUE(std::filesystem::exists(w.dir.file("copy_fixed.pdf")));
  EXPECT_EQ(1, w.service.spent());
}

// After the first fix: its output removed, and the service answers for its job with `status`.
std::function<void(ResumeWorld&, const std::string&)> gone(int status) {
  return [status](ResumeWorld& w, const std::string&) {
    std::filesystem::remove(w.dir.file("a_fixed.pdf"));
    w.service.intercept =
        [status](const platform::HttpRequest& r) -> std::optional<FakeHttp::Reply> {
      if (r.method == "GET" && FakeService::pathOf(r) == "/jobs/J1") {
        return FakeHttp::Reply{status, {}, R"({"error":"job not found"})", ""};
      }
      return std::nullopt;
    };
  };
}

// What makes a fix send the file again although the ledger knows its content, and what makes
// it follow a job whose earlier outcome no longer holds.
TEST(Resume, ANewJobWhenTheEarlierOneCannotServe) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(ResumeWorld&, const std::string& input)> between;  // after the first fix
    workflow::FixOptions options;
    int uploads;
  };
  const Case cases[] = {
      {"the job failed", "a-fail.pdf", [](ResumeWorld&, const std::string&) {}, {}, 2},
      {"the service no longer knows the job", "a.pdf", gone(404), {}, 2},
      {"the service says the job is gone for good", "a.pdf", gone(410), {}, 2},
      {"a failed job retried since is followed to its new end, whatever the retry's reply said",
       "a-fail.pdf",
       [](ResumeWorld& w, const std::string&) {
         w.service.intercept =
             [](const platform::HttpRequest& r) -> std::optional<FakeHttp::Reply> {
           if (r.method != "POST" || FakeService::pathOf(r) != "/jobs/J1/retry") return {};
           return FakeHttp::Reply{202, {}, R"({"job_id":"J1"})", ""};
         };
         ledger::Opened opened = ledger::open(w.os, w.config);
         ledger::Accepted retried;
         retried.retry = true;
         base::Result<service::JobResponse> job =
             service::retryJob(w.ctx(), w.config, "J1",
                               ledger::entering(opened.ledger.get(), w.config.BaseURL, retried));
         ASSERT_TRUE(job) << job.error().message();
         w.service.intercept = {};
       },
       {},
       1},
      {"the content changed",
       "a.pdf",
       [](ResumeWorld& w, const std::string& input) {
         std::filesystem::remove(w.dir.file("a_fixed.pdf"));
         std::ofstream(input, std::ios::app) << "% changed\n";
       },
       {},
       2},
      {"reviews are sent again", "a-review.pdf",
       [](ResumeWorld& w, const std::string&) {
         std::filesystem::remove(w.dir.file("a-review_needs-review.pdf"));
       },
       [] {
         workflow::FixOptions o;
         o.resendReviews = true;
         return o;
       }(),
       2},
      {"the review's artifact is there already",
       "a-review.pdf",
       [](ResumeWorld&, const std::string&) {},
       {},
       2},
      {"a review whose artifact is gone is fetched again",
       "a-review.pdf",
       [](ResumeWorld& w, const std::string&) {
         std::filesystem::remove(w.dir.file("a-review_needs-review.pdf"));
       },
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeWorld w;
    std::string input = w.pdf(c.file);
    workflow::FixOutcome first = w.fix(input);
    ASSERT_NE(FixStop::kSubmission, first.stop) << first.cause.message();
    c.between(w, input);
    workflow::FixOutcome second = w.fix(input, c.options);
    EXPECT_EQ(c.uploads, w.uploads());
    EXPECT_EQ(c.uploads == 1, second.resumed);
    EXPECT_EQ(c.uploads == 1, second.jobID == first.jobID) << second.jobID;
  }
}

TEST(Resume, AJobStillRunningIsWaitedFor) {
  ResumeWorld w;
  std::string input = w.pdf("a.pdf");
  // The first run ends its wait early; the job goes on at the service.
  w.config.WaitTimeout = std::chrono::seconds(5);
  int reads = 0;
  w.service.intercept = [&](const platform::HttpRequest& r) -> std::optional<FakeHttp::Reply> {
    if (r.method == "GET" && FakeService::pathOf(r) == "/jobs/J1" && ++reads <= 3) {
      return FakeHttp::Reply{200, {}, R"({"job_id":"J1","status":"processing"})", ""};
    }
    return std::nullopt;
  };
  workflow::FixOutcome first = w.fix(input);
  ASSERT_EQ(FixStop::kWaitLimit, first.stop);
  w.config.WaitTimeout = std::chrono::minutes(15);
  workflow::FixOutcome second = w.fix(input);
  ASSERT_EQ(FixStop::kNone, second.stop) << second.cause.message();
  EXPECT_TRUE(second.resumed);
  EXPECT_EQ("J1", second.jobID);
  EXPECT_EQ(1, w.uploads());
}

// Without a place for the ledger, or with one that cannot be written, a fix is what it was.
TEST(Resume, WithoutALedgerEveryRunSendsTheFile) {
  ResumeWorld w;
  std::ofstream(w.state.file("tagmend"), std::ios::binary) << "a file, not a directory";
  std::string input = w.pdf("a.pdf");
  ASSERT_EQ(FixStop::kNone, w.fix(input).stop);
  std::filesystem::remove(w.dir.file("a_fixed.pdf"));
  workflow::FixOutcome second = w.fix(input);
  ASSERT_EQ(FixStop::kNone, second.stop) << second.cause.message();
  EXPECT_FALSE(second.resumed);
  EXPECT_EQ(2, w.uploads());
}

// While another run holds the same content, a fix waits; what it finds then decides.
TEST(Resume, AFixWaitsForAnotherRunOnTheSameContent) {
  struct Case {
    const char* name;
    bool otherRunWritesTheOutput;
    bool skipFinished;
    int busyLooks;
    FixStop want;
    int uploads;
  };
  const Case cases[] = {
      {"the other run finished the file: a batch skips it", true, true, 3, FixStop::kSkipped, 0},
      {"the other run finished the file: a fix finds the output", true, false, 3,
       FixStop::kOutputTaken, 0},
      {"the other run gave up: this one sends it", false, true, 3, FixStop::kNone, 1},
      {"the other run keeps it for the whole wait", false, true, 1000000, FixStop::kTaken, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeWorld w;
    w.config.WaitTimeout = std::chrono::minutes(2);
    std::string input = w.pdf("a.pdf");
    w.files.busyLooks = c.busyLooks;
    if (c.otherRunWritesTheOutput) {
      w.files.whileBusy = [&] { w.dir.write("a_fixed.pdf", "written by the other run"); };
    }
    workflow::FixOptions options;
    options.skipFinished = c.skipFinished;
    workflow::FixOutcome fixed = w.fix(input, options);
    EXPECT_EQ(c.want, fixed.stop) << fixed.cause.message();
    EXPECT_EQ(c.uploads, w.uploads());
    if (c.want == FixStop::kTaken) {
      // It gave up at the wait limit, looking every quarter of a second.
      EXPECT_GE(w.clock.sleeps().size(), 480u);
    }
  }
}

TEST(Resume, AnInterruptionEndsTheWaitForAnotherRun) {
  ResumeWorld w;
  std::string input = w.pdf("a.pdf");
  w.files.busyLooks = 5;
  w.files.whileBusy = [&] { w.interruption.interrupt(); };
  workflow::FixOutcome fixed = w.fix(input);
  EXPECT_EQ(FixStop::kInterrupted, fixed.stop);
  EXPECT_EQ(0, w.uploads());
}

}  // namespace

namespace {

// A ledger that lets nothing go out (here a team ledger's URL that holds a password; a
// server out of reach is the same): a file this machine paid for before is still downloaded
// again, any other is refused before a byte is sent, and a batch's plan says so too.
TEST(Resume, ALedgerThatRefusesUploadsSendsNothingButFollowsWhatItKnows) {
  ResumeWorld w;
  std::string paid = w.pdf("a.pdf");
  workflow::FixOutcome first = w.fix(paid);
  ASSERT_EQ(FixStop::kNone, first.stop) << first.cause.message();
  ASSERT_TRUE(std::filesystem::remove(first.output));
  std::string fresh = w.pdf("b.pdf");

  w.config.Ledger = "postgresql://ops:s3cret@db.example/tagmend";
  workflow::FixOutcome again = w.fix(paid);
  ASSERT_EQ(FixStop::kNone, again.stop) << again.cause.message();
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(first.jobID, again.jobID);
  workflow::FixOutcome refused = w.fix(fresh);
  EXPECT_EQ(FixStop::kRefused, refused.stop);
  EXPECT_EQ(
      "not sent: the ledger URL postgresql://ops:[REDACTED]@db.example/tagmend holds a password; "
      "leave it out: libpq reads it from the password file (PGPASSFILE, ~/.pgpass, "
      "%APPDATA%\\postgresql\\pgpass.conf) or PGPASSWORD; no file is sent until the setting is "
      "changed",
      refused.cause.message());
  EXPECT_TRUE(refused.jobID.empty());
  EXPECT_EQ(1, w.uploads());
  EXPECT_EQ(1, w.service.spent());

  ledger::Opened opened = ledger::open(w.os, w.config);
  workflow::BatchOptions options;
  options.ledger = opened.ledger.get();
  base::Result<workflow::Plan> plan = workflow::planBatch(w.ctx(), w.config, w.dir.path(), options);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> actions;
  for (const workflow::PlanItem& item : plan->items) {
    actions.push_back(item.name + (item.action == workflow::PlanAction::kRefuse ? " refused" : ""));
  }
  EXPECT_EQ((std::vector<std::string>{"a.pdf", "b.pdf refused"}), actions);
}

}  // namespace
