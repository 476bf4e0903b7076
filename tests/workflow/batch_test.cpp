// The batch run in the process, over the fake service: files in flight at once, the order of
// the records, refusals, pauses the service asks for, the run's credit limit, and the plan of
// a dry run.
#include "workflow/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>

#include "front/records.h"
#include "ledger/ledger.h"
#include "support/fake_service.h"
#include "support/fakes.h"

namespace {

using testsupport::FakeHttp;
using testsupport::FakeService;
using workflow::FixStop;
using Reply = FakeHttp::Reply;

struct BatchWorld : testsupport::ServiceWorld<> {
  // A PDF of its own content: files of one content are one document.
  std::string pdf(const std::string& name) {
    return dir.write(name, FakeService::artifact() + "% " + name + "\n");
  }
  workflow::BatchOutcome batch(workflow::BatchOptions options = {}) {
    return workflow::batchFix(ctx(), config, dir.path(), options);
  }
};

// Counts the files in flight; the first `gather` files wait at their start until all of them
// have started, so that a run that cannot keep them in flight together fails the wait.
class InFlight : public workflow::BatchListener {
 public:
  // `gather` must not exceed the number of files or the files allowed in flight, or the gathering
  // can never complete and the wait runs out.
  explicit InFlight(std::size_t gather) : gather_(gather) {}
  void begun(std::size_t) override {}
  void started(std::size_t) override {
    // The workers call in at the same time, so the counters change only under the mutex. The wait
    // below releases it, which is what lets the next file get in and be counted.
    std::unique_lock<std::mutex> lock(mu_);
    // The peak is taken as a file starts, since the number in flight can only grow here. With
    // three files started and none ended, `now_` and `most_` are both 3.
    most_ = std::max(most_, ++now_);
    if (++starts_ <= gather_) {
      all_.notify_all();
      // `wait_for` returns the predicate's value, so a timeout gives false, and `&=` keeps that
      // false whatever later waits return. The time limit makes a run that works one file at a
      // time fail the test rather than hang it.
      gathered_ &=
          all_.wait_for(lock, std::chrono::seconds(60), [&] { return starts_ >= gather_; });
    }
  }
  void ended(std::size_t, const workflow::FixOutcome&) override {
    std::lock_guard<std::mutex> lock(mu_);
    --now_;
  }
  // Read without the mutex, like `gathered()`, so both are for use after the run has returned.
  std::size_t most() const { return most_; }
  bool gathered() const { return gathered_; }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  const std::size_t gather_;
  std::size_t now_ = 0, most_ = 0, starts_ = 0;
  bool gathered_ = true;
};

// The records as text without what depends on the order the uploads reached the service
// (the job IDs) and on the run's folder.
std::string withoutJobIDs(base::Value records, const std::string& dir) {
  for (base::Value& record : records) record.erase("job_id");
  std::string text = records.dump();
  // The folder as the dump spells it: on Windows its backslashes are escaped.
  std::string quoted = base::Value(dir).dump();
  // The dump puts quotes around the string; dropping the first and last character leaves the
  // folder as it appears inside longer paths in the records.
  std::string spelt = quoted.substr(1, quoted.size() - 2);
  // The search starts from the beginning after each replacement, so it ends only because "DIR"
  // does not contain the folder's path and that path is not empty.
  for (std::size_t at; (at = text.find(spelt)) != std::string::npos;)
    text.replace(at, spelt.size(), "DIR");
  // The job ID also stands inside the error text of a failed file, where erasing the member does
  // not reach it: "job J12 failed" becomes "job J failed".
  return std::regex_replace(text, std::regex("job J[0-9]+ failed"), "job J failed");
}

TEST(BatchInParallel, KeepsTheOrderOfTheNamesAndEachFilesRecord) {
  const std::vector<std::string> names = {"a.pdf",        "b-fail.pdf", "c.pdf", "d-review.pdf",
                                          "e.pdf",        "f.pdf",      "g.pdf", "h-fail.pdf",
                                          "i-review.pdf", "j.pdf",      "k.pdf"};
  std::string serial;
  for (int parallel : {1, 4, 32}) {
    SCOPED_TRACE(parallel);
    BatchWorld w;
    for (const std::string& name : names) w.pdf(name);
    workflow::BatchOptions options;
    options.parallel = parallel;
    workflow::BatchOutcome run = w.batch(options);
    ASSERT_FALSE(run.error) << run.error.message();
    ASSERT_EQ(names.size(), run.items.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], run.items[i].name);
    front::BatchReport report = front::batchReport(w.config, run);
    EXPECT_EQ("2 of 11 files failed", report.error.message());
    std::string records = withoutJobIDs(report.records, w.dir.path());
    if (parallel == 1) {
      serial = records;
    } else {
      EXPECT_EQ(serial, records);
    }
    EXPECT_EQ(static_cast<int>(names.size()), w.service.spent());
  }
}

TEST(BatchInParallel, HasUpToNFilesInFlightAtOnce) {
  for (std::size_t parallel : {2u, 3u, 5u}) {
    SCOPED_TRACE(parallel);
    BatchWorld w;
    for (int i = 0; i < 9; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
    InFlight flight(parallel);
    workflow::BatchOptions options;
    options.parallel = static_cast<int>(parallel);
    options.listener = &flight;
    workflow::BatchOutcome run = w.batch(options);
    EXPECT_TRUE(flight.gathered());
    // The gathering shows that at least this many files ran together; the equality also shows that
    // no more did.
    EXPECT_EQ(parallel, flight.most());
    EXPECT_EQ(9u, run.items.size());
  }
}

// The key's or the balance's refusal sends nothing more; what was in flight goes on.
TEST(BatchInParallel, ARefusalStopsNewSubmissionsAndTheFilesInFlightGoOn) {
  BatchWorld w;
  for (int i = 0; i < 10; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
  int posts = 0;
  w.service.intercept = [&](const platform::HttpRequest& r) -> std::optional<Reply> {
    if (r.method == "POST" && ++posts == 3) {
      return Reply{402, {}, R"({"error":"no document credits available"})", ""};
    }
    return std::nullopt;
  };
  workflow::BatchOptions options;
  options.parallel = 3;
  workflow::BatchOutcome run = w.batch(options);
  ASSERT_EQ(10u, run.items.size());
  int refused = 0, fixed = 0, notTried = 0;
  for (const workflow::BatchItem& item : run.items) {
    switch (item.outcome.stop) {
      case FixStop::kSubmission:
        EXPECT_EQ(402, item.outcome.cause.httpStatus());
        ++refused;
        break;
      case FixStop::kNone:
        EXPECT_FALSE(item.outcome.output.empty());
        ++fixed;
        break;
      case FixStop::kNotTried:
        EXPECT_EQ("not submitted; the service refused an earlier upload with API HTTP 402",
                  front::fixError(item.outcome).message());
        ++notTried;
        break;
      default:
        ADD_FAILURE() << item.name << " " << item.outcome.cause.message();
    }
  }
  // Uploads that went out beside the refused one, before its reply came, were in flight too.
  EXPECT_EQ(1, refused);
  EXPECT_GE(fixed, 2);
  EXPECT_LE(fixed, 4);
  EXPECT_EQ(9 - fixed, notTried);
  EXPECT_EQ(fixed + 1, w.uploads());
  EXPECT_EQ(fixed, w.service.spent());
}

// 429 and 503 say the service took nothing: with others in flight the file waits as asked and
// goes again; alone, the refusal is its record as it always was.
TEST(BatchInParallel, AFileRefusedForNowIsSentAgainAfterThePauseAskedFor) {
  struct Case {
    const char* name;
    int parallel;
    int status;
    platform::Headers headers;
    int refusals;  // answered so before the service takes the file
    // A sleep of exactly this length must be among those the clock recorded; zero means that no
    // sleep of a second or more may be there.
    std::chrono::seconds pause;
    bool fixed;
  };
  // Header names match in either case and blanks around the number are ignored. Without a header,
  // or with a date in it, the pause is 2 seconds, and 86400 is cut to 45.
  const Case cases[] = {
      {"429 with Retry-After", 2, 429, {{"Retry-After", "7"}}, 1, std::chrono::seconds(7), true},
      {"503 with Retry-After", 3, 503, {{"retry-after", " 2 "}}, 2, std::chrono::seconds(2), true},
      {"429 without Retry-After", 2, 429, {}, 1, std::chrono::seconds(2), true},
      {"Retry-After as a date",
       2,
       429,
       {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
       1,
       std::chrono::seconds(2),
       true},
      {"a pause too long", 2, 503, {{"Retry-After", "86400"}}, 1, std::chrono::seconds(45), true},
      {"refused every time", 2, 429, {{"Retry-After", "1"}}, 100, std::chrono::seconds(1), false},
      {"one file at a time", 1, 429, {{"Retry-After", "7"}}, 1, std::chrono::seconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchWorld w;
    w.pdf("a.pdf");
    w.pdf("b.pdf");
    int refused = 0, aSent = 0;
    w.service.intercept = [&](const platform::HttpRequest& r) -> std::optional<Reply> {
      // Only uploads of a.pdf are refused. The name is found in the body because `pdf()` writes it
      // into the content, and b.pdf goes through untouched.
      if (r.method != "POST" || r.body->find("a.pdf") == std::string::npos) return std::nullopt;
      // Counted before the decision, so the upload finally taken is included: two refusals make
      // three sends.
      ++aSent;
      if (refused >= c.refusals) return std::nullopt;
      ++refused;
      return Reply{c.status, c.headers, R"({"error":"slow down"})", ""};
    };
    workflow::BatchOptions options;
    options.parallel = c.parallel;
    workflow::BatchOutcome run = w.batch(options);
    ASSERT_EQ(2u, run.items.size());
    // Unlike a 402, these refusals do not end the run: b.pdf is fixed in every case, even with one
    // file at a time.
    EXPECT_EQ(FixStop::kNone, run.items[1].outcome.stop);
    if (c.fixed) {
      EXPECT_EQ(FixStop::kNone, run.items[0].outcome.stop) << run.items[0].outcome.cause.message();
      EXPECT_EQ(c.refusals + 1, aSent);
    } else {
      EXPECT_EQ(FixStop::kSubmission, run.items[0].outcome.stop);
      // The 100 refusals outlast every resend, so this case ends by the resend limit and not
      // because the service gives in.
      EXPECT_EQ(c.status, run.items[0].outcome.cause.httpStatus());
      // Four times again at most, then the refusal is the file's record.
      EXPECT_EQ(c.parallel == 1 ? 1 : 1 + workflow::kMostResends, aSent);
    }
    const auto& sleeps = w.clock.sleeps();
    if (c.pause.count() > 0) {
      EXPECT_NE(sleeps.end(), std::find(sleeps.begin(), sleeps.end(), c.pause)) << c.name;
    } else {
      // Shorter sleeps are allowed; what must not appear is the 7 second pause asked for, since no
      // other file is in flight to make waiting worthwhile.
      EXPECT_EQ(sleeps.end(), std::find_if(sleeps.begin(), sleeps.end(),
                                           [](auto d) { return d >= std::chrono::seconds(1); }));
    }
  }
}

TEST(BatchCredits, NoMoreUploadsThanTheLimitAllows) {
  for (int parallel : {1, 3}) {
    for (std::int64_t limit : {0, 2, 5}) {
      SCOPED_TRACE(std::to_string(parallel) + " in flight, limit " + std::to_string(limit));
      BatchWorld w;
      for (int i = 0; i < 5; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
      workflow::BatchOptions options;
      options.parallel = parallel;
      options.maxCredits = limit;
      workflow::BatchOutcome run = w.batch(options);
      ASSERT_EQ(5u, run.items.size());
      EXPECT_EQ(limit, w.uploads());
      std::int64_t held = 0;
      for (const workflow::BatchItem& item : run.items) {
        if (item.outcome.stop != FixStop::kCreditLimit) continue;
        ++held;
        EXPECT_EQ("not submitted; this run's limit of " + std::to_string(limit) +
                      (limit == 1 ? " credit" : " credits") + " is reached",
                  front::fixError(item.outcome).message());
      }
      EXPECT_EQ(5 - limit, held);
      // Files held back are no failures of the run.
      front::BatchReport report = front::batchReport(w.config, run);
      EXPECT_EQ("", report.error.message());
    }
  }
}

// An upload that failed without making a job gives its credit back to the run's limit.
TEST(BatchCredits, AnUploadRefusedDoesNotCount) {
  BatchWorld w;
  for (int i = 0; i < 4; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
  w.dir.write("e-empty.pdf", "");
  int posts = 0;
  w.service.intercept = [&](const platform::HttpRequest& r) -> std::optional<Reply> {
    if (r.method == "POST" && ++posts == 1) return Reply{400, {}, R"({"error":"bad form"})", ""};
    return std::nullopt;
  };
  workflow::BatchOptions options;
  options.maxCredits = 2;
  workflow::BatchOutcome run = w.batch(options);
  ASSERT_EQ(5u, run.items.size());
  EXPECT_EQ(2, w.service.spent());
  EXPECT_EQ(FixStop::kRefused, run.items[0].outcome.stop);     // the empty file, refused here
  EXPECT_EQ(FixStop::kSubmission, run.items[1].outcome.stop);  // 400
  EXPECT_EQ(FixStop::kNone, run.items[2].outcome.stop);
  EXPECT_EQ(FixStop::kNone, run.items[3].outcome.stop);
  EXPECT_EQ(FixStop::kCreditLimit, run.items[4].outcome.stop);
}

// An upload whose reply was lost after the whole request went out may have made a job: it
// counts against the run's limit as a credit spent.
TEST(BatchCredits, AnUploadWhoseReplyWasLostCounts) {
  for (int parallel : {1, 3}) {
    SCOPED_TRACE(std::to_string(parallel) + " in flight");
    BatchWorld w;
    for (int i = 0; i < 3; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
    std::atomic<int> posts = 0;
    w.service.intercept = [&](const platform::HttpRequest& r) -> std::optional<Reply> {
      if (r.method == "POST" && ++posts == 1) return Reply{0, {}, "", "connection reset", true};
      return std::nullopt;
    };
    workflow::BatchOptions options;
    options.parallel = parallel;
    options.maxCredits = 2;
    workflow::BatchOutcome run = w.batch(options);
    ASSERT_EQ(3u, run.items.size());
    EXPECT_EQ(2, w.uploads());
    int lost = 0, held = 0;
    for (const workflow::BatchItem& item : run.items) {
      lost += item.outcome.stop == FixStop::kSubmission;
      held += item.outcome.stop == FixStop::kCreditLimit;
    }
    EXPECT_EQ(1, lost);
    EXPECT_EQ(1, held);
    EXPECT_EQ(FixStop::kCreditLimit, run.items[2].outcome.stop);
  }
}

// Files whose first file opens only once the third was read whole (its upload is then about
// to be decided): in a run of three at once, the later file reaches its decision first.
class FirstOpensLast : public testsupport::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  base::Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override {
    base::Result<std::unique_ptr<platform::File>> file = inner_.openRead(path);
    if (!file || !hold) return file;
    if (path.ends_with("f2.pdf"))
      return std::unique_ptr<platform::File>(new Told(std::move(*file), *this));
    if (path.ends_with("f0.pdf")) {
      std::unique_lock<std::mutex> lock(mu_);
      told_.wait_for(lock, std::chrono::seconds(60), [&] { return thirdRead_; });
    }
    return file;
  }
  bool hold = false;

 private:
  // The third file, which tells when it is read again from its first bytes on.
  class Told : public platform::File {
   public:
    Told(std::unique_ptr<platform::File> inner, FirstOpensLast& files)
        : inner_(std::move(inner)), files_(files) {}
    base::Result<std::size_t> read(char* buf, std::size_t n) override {
      return inner_->read(buf, n);
    }
    base::Error write(const char* data, std::size_t n) override { return inner_->write(data, n); }
    base::Result<platform::FileInfo> stat() override { return inner_->stat(); }
    base::Error seek(std::int64_t offset) override {
      base::Error err = inner_->seek(offset);
      std::lock_guard<std::mutex> lock(files_.mu_);
      files_.thirdRead_ = true;
      files_.told_.notify_all();
      return err;
    }
    base::Error sync() override { return inner_->sync(); }
    base::Error close() override { return inner_->close(); }

   private:
    std::unique_ptr<platform::File> inner_;
    FirstOpensLast& files_;
  };

  std::mutex mu_;
  std::condition_variable told_;
  bool thirdRead_ = false;
};

// The files a run's credit limit holds are those of its plan, whatever order the files in
// flight reach their decision in: the credits go to the files in the order of their names.
TEST(BatchCredits, TheRunHoldsTheFilesItsPlanHolds) {
  testsupport::ServiceWorld<FirstOpensLast> w;
  for (int i = 0; i < 5; ++i) {
    w.dir.write("f" + std::to_string(i) + ".pdf",
                FakeService::artifact() + "% f" + std::to_string(i) + "\n");
  }
  workflow::BatchOptions options;
  options.parallel = 3;
  options.maxCredits = 2;
  auto holds = [](auto&& items, auto held) {
    std::vector<std::string> names;
    for (const auto& item : items) {
      if (held(item)) names.push_back(item.name);
    }
    return names;
  };
  base::Result<workflow::Plan> plan = workflow::planBatch(w.ctx(), w.config, w.dir.path(), options);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::string> planned = holds(plan->items, [](const workflow::PlanItem& item) {
    return item.action == workflow::PlanAction::kHold;
  });
  EXPECT_EQ((std::vector<std::string>{"f2.pdf", "f3.pdf", "f4.pdf"}), planned);
  w.files.hold = true;
  workflow::BatchOutcome run = workflow::batchFix(w.ctx(), w.config, w.dir.path(), options);
  EXPECT_EQ(planned, holds(run.items, [](const workflow::BatchItem& item) {
              return item.outcome.stop == FixStop::kCreditLimit;
            }));
  EXPECT_EQ(2, w.uploads());
}

// Interrupts the run as the third file starts.
class InterruptAtThird : public workflow::BatchListener {
 public:
  explicit InterruptAtThird(testsupport::FakeInterruption& interruption)
      : interruption_(interruption) {}
  void begun(std::size_t) override {}
  void started(std::size_t index) override {
    // The index counts from zero, so 2 is the third file.
    if (index == 2) interruption_.interrupt();
  }
  void ended(std::size_t, const workflow::FixOutcome&) override {}

 private:
  testsupport::FakeInterruption& interruption_;
};

TEST(BatchInParallel, AnInterruptionStartsNoFurtherFile) {
  BatchWorld w;
  for (int i = 0; i < 12; ++i) w.pdf("f" + std::to_string(10 + i) + ".pdf");
  InterruptAtThird listener(w.interruption);
  workflow::BatchOptions options;
  options.parallel = 3;
  options.listener = &listener;
  workflow::BatchOutcome run = w.batch(options);
  EXPECT_TRUE(run.interrupted);
  // The files started before it (one more, at most, that another worker took meanwhile) end
  // as their fix does; none starts after it, and each of those has a record that says so.
  ASSERT_EQ(12u, run.items.size());
  std::size_t started = 0;
  for (std::size_t i = 0; i < run.items.size(); ++i) {
    EXPECT_EQ("f" + std::to_string(10 + i) + ".pdf", run.items[i].name);
    if (run.items[i].outcome.stop != FixStop::kNotStarted) {
      EXPECT_EQ(i, started) << "a file started after one that did not";
      ++started;
    }
  }
  EXPECT_GE(started, 3u);
  EXPECT_LE(started, 5u);
  EXPECT_LE(w.uploads(), static_cast<int>(started));
  for (const workflow::BatchItem& item : run.items) {
    if (item.outcome.stop == FixStop::kInterrupted && w.uploads() > 0) {
      EXPECT_TRUE(item.outcome.jobID.empty() || item.outcome.jobID[0] == 'J');
    }
  }
}

TEST(BatchPlan, SaysWhatEachFileWouldComeToAndSendsNothing) {
  BatchWorld w;
  testsupport::TempDir state;
  w.env.set("XDG_STATE_HOME", state.path());
  w.env.set("LOCALAPPDATA", state.path());
  w.pdf("a-done.pdf");
  w.dir.write("a-done_fixed.pdf", "earlier");
  w.pdf("b-reviewed.pdf");
  w.dir.write("b-reviewed_needs-review.pdf", "earlier review");
  w.dir.write("c-empty.pdf", "");
  std::string running = w.pdf("d-running.pdf");
  std::string ended = w.pdf("e-ended.pdf");
  std::string failed = w.pdf("f-failed.pdf");
  w.pdf("g-new.pdf");
  w.pdf("h-new.pdf");
  // Earlier runs: d's job still running, e's completed (its output since deleted), f's failed.
  ledger::Opened opened = ledger::open(w.os, w.config);
  ASSERT_TRUE(opened.ledger) << opened.notice;
  ledger::Ledger* ledger = opened.ledger.get();
  auto earlier = [&](const std::string& path, const char* job, const char* status) {
    base::Result<ledger::Content> content = testsupport::contentOf(w.ctx(), path);
    ASSERT_TRUE(content);
    ledger::Accepted accepted;
    accepted.jobID = job;
    accepted.status = "queued";
    accepted.content = *content;
    accepted.input = path;
    ASSERT_FALSE(ledger->recordAccepted(w.config.BaseURL, accepted));
    service::JobResponse read;
    read.JobID = job;
    read.Status = status;
    ASSERT_FALSE(ledger->recordStatus(w.config.BaseURL, read));
  };
  earlier(running, "JD", "processing");
  earlier(ended, "JE", "completed");
  earlier(failed, "JF", "failed");

  workflow::BatchOptions options;
  options.ledger = ledger;
  options.maxCredits = 1;
  base::Result<workflow::Plan> plan = workflow::planBatch(w.ctx(), w.config, w.dir.path(), options);
  ASSERT_TRUE(plan) << plan.error().message();
  service::UsageResponse usage;
  usage.AvailableDocuments = 40;
  base::Value record = front::planRecord(*plan, usage);
  auto file = [](const char* input, const char* action) {
    return base::Value{{"action", action}, {"input", input}};
  };
  base::Value want = {
      {"available_documents", 40},
      {"credits", 1},
      {"files",
       {
           file("a-done.pdf", "skip"),
           file("b-reviewed.pdf", "skip"),
           file("c-empty.pdf", "refuse"),
           file("d-running.pdf", "follow"),
           file("e-ended.pdf", "download"),
           file("f-failed.pdf", "failed"),
           file("g-new.pdf", "submit"),
           file("h-new.pdf", "hold"),
       }},
  };
  want["files"][0]["output"] = platform::joinPath(w.dir.path(), "a-done_fixed.pdf");
  want["files"][1]["output"] = platform::joinPath(w.dir.path(), "b-reviewed_needs-review.pdf");
  want["files"][2]["error"] =
      "PDF must be a regular file between 1 byte and 25 MB; the server also enforces 25 pages";
  want["files"][3]["job_id"] = "JD";
  want["files"][4]["job_id"] = "JE";
  want["files"][5]["job_id"] = "JF";
  want["files"][5]["error"] = "";
  // Outputs tagmend has no record of writing: left as they are, and said so.
  for (int i : {0, 1}) {
    want["files"][i]["reason"] =
        want["files"][i]["output"].get<std::string>() +
        " was not written by tagmend; it is left as it is and " +
        platform::joinPath(w.dir.path(), want["files"][i]["input"].get<std::string>()) +
        " is not sent";
  }
  want["files"][7]["error"] = "not submitted; this run's limit of 1 credit is reached";
  // Each file read locally is a one-page tagged PDF (what the fake service hands back).
  for (int i = 3; i <= 7; ++i) {
    want["files"][i]["pages"] = 1;
    want["files"][i]["notes"] = {"already tagged"};
  }
  EXPECT_EQ(base::parseGeneric(want.dump())->dump(2), base::parseGeneric(record.dump())->dump(2));
  EXPECT_TRUE(w.http.sent().empty());

  // Sending reviews again makes the reviewed file one to send.
  options.resendReviews = true;
  options.maxCredits = -1;
  plan = workflow::planBatch(w.ctx(), w.config, w.dir.path(), options);
  ASSERT_TRUE(plan);
  EXPECT_EQ(workflow::PlanAction::kSubmit, plan->items[1].action);
  EXPECT_TRUE(w.http.sent().empty());
}

}  // namespace

namespace {

// Files that move the clock on while the one file named is read, as a slow disk would.
class SlowToRead : public testsupport::ForwardingFiles {
 public:
  SlowToRead(platform::Files& inner, testsupport::FakeClock& clock, std::string slow,
             platform::Duration by)
      : ForwardingFiles(inner), clock_(clock), slow_(std::move(slow)), by_(by) {}
  base::Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override {
    if (path == slow_) clock_.sleepUntil(clock_.now() + by_);
    return ForwardingFiles::openRead(path);
  }

 private:
  testsupport::FakeClock& clock_;
  const std::string slow_;
  const platform::Duration by_;
};

// A run given an end starts no file after it, begins no upload or download after it, and stops
// waiting for the jobs under way then: those jobs stay in the ledger, and the next run, given
// no end, finishes each file, sending none again.
TEST(BatchUntil, StopsAtItsEndAndTheNextRunGoesOnFromTheLedger) {
  using namespace std::chrono_literals;
  enum class Slow { kJob, kJobEndsAtTheEnd, kReading };
  struct Case {
    const char* name;
    Slow slow;
    FixStop first;                // what the first file comes to in the run given an end
    int uploadsBefore;            // its uploads by then
    std::chrono::seconds lasted;  // how long the run lasted: the end, or the step under way then
    const char* afterwards;       // what the next run sends for it
  };
  const Case cases[] = {
      {"a job still running at the end", Slow::kJob, FixStop::kWaitLimit, 1, 10s,
       "GET /jobs/J1,GET /jobs/J1/pdf"},
      // Read at 0 s, and again at 3 s for 20 s.
      {"a job that ends as the end comes", Slow::kJobEndsAtTheEnd, FixStop::kWaitLimit, 1, 23s,
       "GET /jobs/J1,GET /jobs/J1/pdf"},
      {"a file whose reading lasts until the end", Slow::kReading, FixStop::kNotStarted, 0, 20s,
       "POST /jobs,GET /jobs/J1,GET /jobs/J1/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir state, dir;
    platform::SystemRandom random;
    platform::RealFiles real{random};
    testsupport::FakeClock clock;
    const std::string slowFile = platform::joinPath(dir.path(), "a.pdf");
    SlowToRead files(real, clock, c.slow == Slow::kReading ? slowFile : "", 20s);
    testsupport::FakeEnv env;
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
    FakeHttp http;
    FakeService service(http);
    platform::Platform os{files, env, clock, http, random};
    base::Config config;
    config.APIKey = "k";
    config.BaseURL = FakeService::kBaseURL;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
      dir.write(name, FakeService::artifact() + "% " + name + "\n");
    }
    bool firstRun = true;
    int reads = 0;
    service.intercept = [&](const platform::HttpRequest& r) -> std::optional<Reply> {
      if (!firstRun || r.method != "GET" || FakeService::pathOf(r) != "/jobs/J1") {
        return std::nullopt;
      }
      // The second read lasts beyond the end; what it finds is final when the case says so.
      if (++reads == 2 && c.slow == Slow::kJobEndsAtTheEnd) {
        clock.sleepUntil(clock.now() + 20s);
        return std::nullopt;
      }
      return Reply{200, {}, R"({"job_id":"J1","status":"processing"})", "", false};
    };
    ledger::Opened opened = ledger::open(os, config);
    ASSERT_TRUE(opened.ledger) << opened.notice;
    workflow::BatchOptions options;
    options.ledger = opened.ledger.get();
    const platform::Clock::time_point start = clock.now();
    options.until = start + 10s;
    platform::Context ctx = platform::Context::background(os);
    workflow::BatchOutcome run = workflow::batchFix(ctx, config, dir.path(), options);
    ASSERT_EQ(3u, run.items.size());
    EXPECT_EQ(c.first, run.items[0].outcome.stop) << run.items[0].outcome.cause.message();
    EXPECT_EQ(FixStop::kNotStarted, run.items[1].outcome.stop);
    EXPECT_EQ(FixStop::kNotStarted, run.items[2].outcome.stop);
    EXPECT_EQ(c.uploadsBefore, run.credits);
    // No artifact was fetched.
    for (const platform::HttpRequest& r : http.sent()) {
      EXPECT_FALSE(FakeService::pathOf(r).ends_with("/pdf"));
    }
    EXPECT_EQ(c.lasted, clock.now() - start);
    const std::size_t before = http.sent().size();

    firstRun = false;
    options.until.reset();
    workflow::BatchOutcome next = workflow::batchFix(ctx, config, dir.path(), options);
    ASSERT_EQ(3u, next.items.size());
    for (const workflow::BatchItem& item : next.items) {
      EXPECT_EQ(FixStop::kNone, item.outcome.stop)
          << item.name << ": " << item.outcome.cause.message();
    }
    EXPECT_EQ(c.uploadsBefore == 1, next.items[0].outcome.resumed);
    EXPECT_EQ(3 - c.uploadsBefore, next.credits);
    EXPECT_EQ(3, service.spent());
    std::vector<std::string> sentForA;
    for (std::size_t i = before; i < http.sent().size(); ++i) {
      const std::string path = FakeService::pathOf(http.sent()[i]);
      if (path.find("/J1") != std::string::npos || (sentForA.empty() && path == "/jobs")) {
        sentForA.push_back(http.sent()[i].method + " " + path);
      }
    }
    std::string joined;
    for (const std::string& line : sentForA) joined += (joined.empty() ? "" : ",") + line;
    EXPECT_EQ(c.afterwards, joined);
  }
}

}  // namespace
