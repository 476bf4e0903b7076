#include "workflow/poll.h"

#include <gtest/gtest.h>

#include "service/submit.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::FakeEnv;
using testsupport::FakeHttp;

std::string jobJSON(const std::string& status) {
  return R"({"job_id":"J1","status":")" + status + R"("})";
}

// Polls J1 on a fake clock against a service that reports `statuses` in turn (the last one
// repeated).
struct FakeRun {
  // The reply handler holds this object's address, so a FakeRun must stay where it was built.
  explicit FakeRun(std::vector<std::string> statuses)
      : http([this, statuses](const platform::HttpRequest&) {
          // The index stops at the last entry: with four statuses, reads 0 to 3 walk the list and
          // a fifth read gets index 3 again. The list must not be empty, because size() - 1 would
          // wrap around.
          std::size_t i = std::min(reads++, statuses.size() - 1);
          return std::make_pair(200, jobJSON(statuses[i]));
        }) {}
  workflow::Waited poll(base::Config config) {
    config.APIKey = "k";
    config.BaseURL = "https://service.test/api";
    platform::Context ctx = platform::Context::background(os);
    return workflow::pollJob(ctx, config, "J1");
  }
  std::size_t reads = 0;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  FakeEnv env;
  FakeClock clock;
  FakeHttp http;
  testsupport::FakeInterruption interruption;
  // Members are built in the order they are declared, so this one has to follow the six it is
  // given.
  platform::Platform os{files, env, clock, http, random, interruption};
};

TEST(PollJob, ReturnsAtFirstTerminalRead) {
  FakeRun run({"completed"});
  workflow::Waited waited = run.poll({});
  ASSERT_TRUE(waited.job) << waited.cause.message();
  EXPECT_EQ("completed", waited.job->Status);
  EXPECT_EQ(1u, run.reads);
  // The first read comes before any sleep, so a job that is already final costs no waiting.
  EXPECT_TRUE(run.clock.sleeps().empty());
}

TEST(PollJob, WaitsOneIntervalAfterEachRead) {
  FakeRun run({"queued", "processing", "processing", "needs_human_review"});
  base::Config config;
  config.PollInterval = 2s;
  workflow::Waited waited = run.poll(config);
  ASSERT_TRUE(waited.job);
  EXPECT_EQ("needs_human_review", waited.job->Status);
  EXPECT_EQ(4u, run.reads);
  // Four reads need only three sleeps, as nothing is waited for after the final status.
  EXPECT_EQ((std::vector<std::chrono::steady_clock::duration>{2s, 2s, 2s}), run.clock.sleeps());
}

TEST(PollJob, TerminalWordsInOtherCaseKeepPolling) {
  for (const char* status : {"COMPLETED", "Failed", "Needs_Human_Review", ""}) {
    SCOPED_TRACE(status);
    FakeRun run({status});
    base::Config config;
    config.WaitTimeout = 10s;
    config.PollInterval = 3s;
    workflow::Waited waited = run.poll(config);
    ASSERT_FALSE(waited.job);
    if (std::string(status).empty()) {
      // An empty status is no valid reply: the first read ends the wait.
      EXPECT_EQ(workflow::WaitEnd::kReadFailed, waited.end);
      EXPECT_EQ("API returned an invalid job status", waited.cause.message());
      EXPECT_EQ(1u, run.reads);
      continue;
    }
    EXPECT_EQ(workflow::WaitEnd::kLimitReached, waited.end);
    EXPECT_EQ(4u, run.reads);  // at 0, 3, 6 and 9 seconds; the limit comes during the next wait
    // The last sleep is cut to what the limit leaves: 10 s less three sleeps of 3 s is 1 s.
    EXPECT_EQ((std::vector<std::chrono::steady_clock::duration>{3s, 3s, 3s, 1s}),
              run.clock.sleeps());
  }
}

TEST(PollJob, NonPositiveSettingsMeanTheDefaults) {
  FakeRun run({"processing"});
  base::Config config;
  config.WaitTimeout = -1ns;
  config.PollInterval = 0ns;
  workflow::Waited waited = run.poll(config);
  ASSERT_FALSE(waited.job);
  // The reads fall at 0, 3 and so on up to 897 seconds; one more at the limit itself would make
  // 301.
  EXPECT_EQ(300u, run.reads);  // every 3 seconds over 15 minutes
  EXPECT_EQ(3s, run.clock.sleeps().front());
}

TEST(PollJob, AnInterruptionEndsTheWaitWithoutAnotherRead) {
  FakeRun run({"processing"});
  // This replaces the scripted handler after os was built, which works because os reaches the
  // member itself and not a copy of it.
  run.http = FakeHttp([&](const platform::HttpRequest&) {
    // The interruption arrives during the second read, whose reply still says processing, so only
    // the interruption can end the wait there.
    if (++run.reads == 2) run.interruption.interrupt();
    return std::make_pair(200, jobJSON("processing"));
  });
  workflow::Waited waited = run.poll({});
  ASSERT_FALSE(waited.job);
  EXPECT_EQ(workflow::WaitEnd::kInterrupted, waited.end);
  EXPECT_EQ(2u, run.reads);
}

TEST(PollJob, FailedReadEndsTheWaitAtOnce) {
  FakeRun run({"processing"});
  run.http = FakeHttp([&](const platform::HttpRequest&) {
    ++run.reads;
    return std::make_pair(503, std::string("busy"));
  });
  workflow::Waited waited = run.poll({});
  ASSERT_FALSE(waited.job);
  EXPECT_EQ(workflow::WaitEnd::kReadFailed, waited.end);
  EXPECT_EQ("API HTTP 503: busy", waited.cause.message());
  EXPECT_EQ(1u, run.reads);
}

// Against the sandbox: real transport, real time, short settings.
class PollJobSandbox : public ::testing::Test {
 protected:
  PollJobSandbox() : sandbox({"--job-ms", "0"}) {
    config.APIKey = sandbox.apiKey();
    config.BaseURL = sandbox.baseURL();
    config.PollInterval = 20ms;
    // Far beyond what the reads take, however busy the machine: the tests of the limit set
    // their own.
    config.WaitTimeout = 10min;
  }
  std::string submit(const std::string& name) {
    std::string path = dir.write(name, testsupport::tinyPDF());
    base::Result<service::JobResponse> job = service::submitJob(ctx, config, path);
    EXPECT_TRUE(job) << job.error().message();
    sandbox.clearRequests();
    return job ? job->JobID : "";
  }
  int statusReads() {
    int n = 0;
    for (const auto& r : sandbox.requests()) n += r["method"] == "GET" ? 1 : 0;
    return n;
  }
  testsupport::Sandbox sandbox;
  testsupport::TempDir dir;
  testsupport::OnlinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  base::Config config;
};

TEST_F(PollJobSandbox, ReadsUntilTheJobEnds) {
  std::string id = submit("report-reads-3.pdf");
  workflow::Waited waited = workflow::pollJob(ctx, config, id);
  ASSERT_TRUE(waited.job) << waited.cause.message();
  EXPECT_EQ("completed", waited.job->Status);
  // Three reads find the job unfinished and the fourth finds it completed.
  EXPECT_EQ(4, statusReads());
}

// With a clock that moves only while the wait sleeps, the limit falls between two reads, every
// time: after the reads at 0, 40, 80 and 120 s, the next would come after the limit of 150 s.
// (The Windows transport hands the time left to WinHTTP as real timeouts: seconds, so that a
// read never runs into them.)
TEST_F(PollJobSandbox, WaitLimitDuringAWait) {
  std::string id = submit("stuck.pdf");
  testsupport::FakeClock clock;
  platform::SystemHttp http{p.env, clock};
  platform::Platform os{p.files, p.env, clock, http, p.random};
  config.WaitTimeout = 150s;
  config.PollInterval = 40s;
  const auto start = clock.now();
  workflow::Waited waited = workflow::pollJob(platform::Context::background(os), config, id);
  ASSERT_FALSE(waited.job);
  EXPECT_EQ(workflow::WaitEnd::kLimitReached, waited.end) << waited.cause.message();
  EXPECT_EQ(4, statusReads());
  EXPECT_EQ(150s, clock.now() - start);
}

TEST_F(PollJobSandbox, WaitLimitDuringARead) {
  std::string id = submit("report.pdf");
  // The reply's body, the finished job, comes after a stall longer than the limit; the limit
  // is long enough for the read to have begun on a busy machine. Stopping the sandbox ends the
  // stall.
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/" + id},
                  {"body", R"({"job_id":")" + id + R"(","status":"completed"})"},
                  {"stall_ms", 600000}});
  config.WaitTimeout = 10s;
  workflow::Waited waited = workflow::pollJob(ctx, config, id);
  ASSERT_FALSE(waited.job);
  EXPECT_EQ(workflow::WaitEnd::kReadFailed, waited.end);
  EXPECT_EQ(0u, waited.cause.message().rfind("Operation timed out after ", 0))
      << waited.cause.message();
  EXPECT_EQ(1, statusReads());
}

}  // namespace
