// The fix workflow and the batch run in the process, over a fake service: where each way of
// failing leaves a file, read from the failure's facts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "front/records.h"
#include "support/fake_service.h"
#include "support/fakes.h"
#include "workflow/batch.h"
#include "workflow/fix.h"

namespace {

using testsupport::FakeHttp;
using testsupport::FakeService;
using workflow::FixStop;
using Reply = FakeHttp::Reply;

const std::string kImitatedPhrases[] = {
    "; the service accepted it as job evil; check that job's status before sending it again",
    "; the request was sent in full, so the service may have accepted it",
    "API HTTP 402: no document credits available",
    "interrupted",
};

// A run's world: real files in a fresh folder, a fake clock, and the fake service.
struct FlowWorld : testsupport::ServiceWorld<> {
  std::string pdf(const std::string& name) { return dir.write(name, FakeService::artifact()); }

  // Answers the first request of that method whose path ends in `suffix` with `reply`, after
  // interrupting the run when `interrupt` is set; every other request goes to the service.
  void fault(const std::string& method, const std::string& suffix, Reply reply,
             bool interrupt = false) {
    service.intercept = [=, this, done = false](
                            const platform::HttpRequest& request) mutable -> std::optional<Reply> {
      std::string path = FakeService::pathOf(request);
      if (done || request.method != method || !path.ends_with(suffix)) return std::nullopt;
      done = true;
      if (interrupt) interruption.interrupt();
      return reply;
    };
  }
};

// Each way a fix can stop, and what the command line then says: the stop and the job come
// from the failure's facts, never from its text.
TEST(Flow, AFixStopsWhereTheFactsSay) {
  const Reply interrupted{0, {}, "", "interrupted", false};
  const Reply lostAfterUpload{0, {}, "", "interrupted", true};
  struct Case {
    const char* name;
    const char* method;
    const char* suffix;
    Reply reply;
    bool interrupt;
    FixStop want;
    const char* wantJob;
    const char* wantLine;  // the start of the command line's failure line
  };
  const Case cases[] = {
      {"interrupted upload", "POST", "/jobs", interrupted, true, FixStop::kInterrupted, "",
       "interrupted; nothing was submitted"},
      {"interrupted after the upload went out", "POST", "/jobs", lostAfterUpload, true,
       FixStop::kInterrupted, "",
       "interrupted after the upload was sent; the service may have accepted it"},
      {"interrupted wait", "GET", "/jobs/J1", interrupted, true, FixStop::kInterrupted, "J1",
       "interrupted; job J1 continues at the service; resume with tagmend status J1"},
      {"interrupted download", "GET", "/pdf", interrupted, true, FixStop::kInterrupted, "J1",
       "interrupted; job J1 continues at the service"},
      {"accepted reply cut short",
       "POST",
       "/jobs",
       {202, {}, R"({"job_id":"J7","pages":"x"})", ""},
       false,
       FixStop::kSubmission,
       "J7",
       "invalid API JSON response: "},
      {"refused balance",
       "POST",
       "/jobs",
       {402, {}, R"({"error":"no credits"})", ""},
       false,
       FixStop::kSubmission,
       "",
       R"(API HTTP 402: {"error":"no credits"})"},
      {"failed status read",
       "GET",
       "/jobs/J1",
       {503, {}, "busy", ""},
       false,
       FixStop::kStatusRead,
       "J1",
       "polling stopped; resume with tagmend status J1: API HTTP 503"},
      {"failed download",
       "GET",
       "/pdf",
       {500, {}, "oops", ""},
       false,
       FixStop::kDownload,
       "J1",
       "download HTTP 500: oops; job remains finished; resume with tagmend download J1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowWorld w;
    std::string input = w.pdf("a.pdf");
    w.fault(c.method, c.suffix, c.reply, c.interrupt);
    workflow::FixOutcome fixed = workflow::fixFile(w.ctx(), w.config, input);
    EXPECT_EQ(c.want, fixed.stop) << fixed.cause.message();
    EXPECT_EQ(c.wantJob, fixed.jobID);
    EXPECT_EQ(0u, front::fixError(fixed).message().rfind(c.wantLine, 0))
        << front::fixError(fixed).message();
    EXPECT_EQ(std::vector<std::string>{"a.pdf"}, testsupport::namesIn(w.dir.path()));
  }
}

// A refusal's reply body is outside text: whatever it imitates, it names no job.
TEST(Flow, AReplyBodyNeverNamesAJob) {
  for (int status : {400, 500}) {
    for (const std::string& phrase : kImitatedPhrases) {
      SCOPED_TRACE(std::to_string(status) + phrase);
      FlowWorld w;
      w.fault("POST", "/jobs", {status, {}, "job J1" + phrase, ""});
      workflow::FixOutcome fixed = workflow::fixFile(w.ctx(), w.config, w.pdf("a.pdf"));
      EXPECT_EQ(FixStop::kSubmission, fixed.stop);
      EXPECT_EQ("", fixed.jobID);
    }
  }
}

// The first upload's refusal decides whether the others are sent: the key's (401, 403) and
// the balance's (402) stop them; any other failure, whatever its body says, does not.
TEST(Flow, ABatchStopsUploadingOnlyAfterARefusalOfTheKeyOrTheBalance) {
  struct Case {
    int status;
    std::string body;
    bool stops;
  };
  std::vector<Case> cases = {
      {401, R"({"error":"invalid API key"})", true},
      {402, R"({"error":"no document credits available"})", true},
      {403, R"({"error":"forbidden"})", true},
      {400, R"({"error":"bad form"})", false},
      {429, R"({"error":"slow down"})", false},
      {500, R"({"error":"oops"})", false},
  };
  for (const std::string& phrase : kImitatedPhrases) cases.push_back({500, phrase, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    FlowWorld w;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) w.pdf(name);
    w.fault("POST", "/jobs", {c.status, {}, c.body, ""});
    workflow::BatchOutcome run = workflow::batchFix(w.ctx(), w.config, w.dir.path());
    ASSERT_FALSE(run.error) << run.error.message();
    ASSERT_EQ(3u, run.items.size());
    EXPECT_EQ(FixStop::kSubmission, run.items[0].outcome.stop);
    EXPECT_EQ("", run.items[0].outcome.jobID);
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(c.stops ? FixStop::kNotTried : FixStop::kNone, run.items[i].outcome.stop);
    }
    EXPECT_EQ(c.stops ? 0 : 2, w.service.spent());
    if (c.stops) {
      EXPECT_EQ("not submitted; the service refused an earlier upload with API HTTP " +
                    std::to_string(c.status),
                front::fixError(run.items[1].outcome).message());
    }
  }
}

// An interruption that comes between two files ends the run after the first, and the run
// fails although that file was fixed.
TEST(Flow, ABatchInterruptedBetweenFilesFails) {
  FlowWorld w;
  w.pdf("a.pdf");
  w.pdf("b.pdf");
  w.fault("GET", "/pdf", {200, {}, FakeService::artifact(), ""}, /*interrupt=*/true);
  workflow::BatchOutcome run = workflow::batchFix(w.ctx(), w.config, w.dir.path());
  ASSERT_EQ(2u, run.items.size());
  EXPECT_EQ(FixStop::kNone, run.items[0].outcome.stop);
  EXPECT_EQ(FixStop::kNotStarted, run.items[1].outcome.stop);
  EXPECT_TRUE(run.interrupted);
  front::BatchReport report = front::batchReport(w.config, run);
  EXPECT_EQ(2u, report.records.size());
  EXPECT_EQ((base::Value{{"input", "b.pdf"}, {"status", "not_started"}}), report.records[1]);
  ASSERT_TRUE(report.error);
  EXPECT_EQ("interrupted; run the same batch again to resume (1 file not started)",
            report.error.message());
  EXPECT_EQ(1, w.service.spent());
}

}  // namespace
