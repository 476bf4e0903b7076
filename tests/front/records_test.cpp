/*
 * Pins down the words and effects a front end shows for two things: a fix that stopped, and the
 * download of a finished job. Both tests walk a table of cases. The first builds outcomes by hand
 * and compares whole messages, so it needs no service or files. The second queues canned replies
 * on an offline platform, downloads into a fresh directory, and judges the result by the record,
 * the saved bytes and the number of requests sent.
 */
#include "front/records.h"

#include <gtest/gtest.h>

#include "service/request.h"
#include "support/fakes.h"

namespace {

using workflow::FixOutcome;
using workflow::FixStop;

// An empty `jobID` stands for a stop before any job existed. The ID goes into both the outcome and
// its job, so the two agree.
FixOutcome stopped(FixStop stop, const std::string& cause, const std::string& jobID = "J1") {
  FixOutcome fix;
  fix.stop = stop;
  fix.cause = base::Error(cause);
  fix.jobID = jobID;
  fix.job.JobID = jobID;
  return fix;
}

// Each way a fix stops says how to go on, naming the job whenever there is one.
TEST(FixError, SaysHowToGoOnFromEachStop) {
  struct Case {
    FixOutcome fix;
    const char* want;
  };
  FixOutcome accepted = stopped(FixStop::kInterrupted, "Post: interrupted", "");
  // `stopped` builds its cause from text alone, so the facts are attached by replacing the cause.
  // They decide the wording: an interrupted fix whose text merely ends in `kMaybeAccepted` still
  // reads "nothing was submitted".
  base::Facts sent;
  sent.sentInFull = true;
  sent.interrupted = true;
  accepted.cause = base::Error("Post: interrupted", sent);
  // A refusal is no acceptance, whatever its body says.
  FixOutcome refused = stopped(FixStop::kNotTried, "", "");
  base::Facts balance;
  balance.httpStatus = 402;
  refused.cause = base::Error(std::string("API HTTP 402: ") + service::kMaybeAccepted, balance);
  const Case cases[] = {
      {stopped(FixStop::kOutputTaken, "open a_fixed.pdf: file exists", ""),
       "open a_fixed.pdf: file exists; nothing was submitted"},
      {stopped(FixStop::kSubmission, "API HTTP 402: no credits", ""), "API HTTP 402: no credits"},
      {refused, "not submitted; the service refused an earlier upload with API HTTP 402"},
      {stopped(FixStop::kStatusRead, "API HTTP 503: busy"),
       "polling stopped; resume with tagmend status J1: API HTTP 503: busy"},
      {stopped(FixStop::kWaitLimit, ""),
       "wait limit reached; job remains durable; resume with tagmend status J1"},
      {stopped(FixStop::kJobFailed, ""),
       "job J1 failed; credit returned; check status before retry: "},
      {stopped(FixStop::kDownload, "open a_fixed.pdf: file exists"),
       "open a_fixed.pdf: file exists; job remains finished; resume with tagmend download J1 "
       "OUTPUT.pdf"},
      {stopped(FixStop::kInterrupted, "interrupted"),
       "interrupted; job J1 continues at the service; resume with tagmend status J1"},
      {stopped(FixStop::kInterrupted, std::string("Post: interrupted") + service::kMaybeAccepted,
               ""),
       "interrupted; nothing was submitted"},
      {accepted, "interrupted after the upload was sent; the service may have accepted it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error err = front::fixError(c.fix);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.want, err.message());
  }
  // A default outcome, with no stop set, must give no error.
  EXPECT_FALSE(front::fixError(FixOutcome{}));
}

}  // namespace

namespace {

// The download flow both front ends share: the job is read first, and only a finished one's
// artifact is fetched, under each front end's own words.
TEST(DownloadFinishedJob, FetchesOnlyAFinishedJobsArtifactInEachFrontEndsWords) {
  const std::string artifact = "%PDF-1.7\n%%EOF\n";
  struct Case {
    const char* status;
    front::FrontEnd front;
    const char* want;  // the record's name for the output, or the error's message
  };
  // The status is matched by exact case: "Completed" counts as not finished yet, while "failed" is
  // final and gets the other message.
  const Case cases[] = {
      {"completed", front::FrontEnd::kCommandLine, "output"},
      {"needs_human_review", front::FrontEnd::kToolServer, "output_path"},
      {"processing", front::FrontEnd::kCommandLine, "job has no terminal artifact yet"},
      {"failed", front::FrontEnd::kToolServer, "job has no terminal PDF artifact"},
      {"Completed", front::FrontEnd::kCommandLine, "job has no terminal artifact yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::OfflinePlatform p;
    testsupport::TempDir dir;
    const std::string output = dir.file("out.pdf");
    // Replies are used in order: the job first, then the artifact. For an unfinished job the
    // second must stay unused, which the request count of 1 below proves.
    p.http.add({200, {}, R"({"job_id":"J1","status":")" + std::string(c.status) + R"("})", ""});
    p.http.add({200, {}, artifact, ""});
    base::Config config;
    config.APIKey = "k";
    base::Result<base::Value> record = front::downloadFinishedJob(
        platform::Context::background(p.os), config, "J1", output, c.front);
    const std::string want = c.want;
    // `want` also picks the branch: both record names begin with "output", and no error message
    // here does.
    if (want.starts_with("output")) {
      ASSERT_TRUE(record) << record.error().message();
      // The whole record is compared, so an extra key fails too. For "needs_human_review"
      // `credit_returned` is true, although an artifact is delivered.
      EXPECT_EQ(base::sortedObject({{"job_id", "J1"},
                                    {want, output},
                                    {"status", c.status},
                                    {"credit_returned", std::string(c.status) != "completed"}}),
                *record);
      EXPECT_EQ(artifact, testsupport::readFile(output));
      EXPECT_EQ(2u, p.http.sent().size());
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(want, record.error().message());
      EXPECT_EQ(1u, p.http.sent().size());
      // Neither the output nor a temporary file may be left behind.
      EXPECT_TRUE(testsupport::namesIn(dir.path()).empty());
    }
  }
}

}  // namespace
