#include "cli/records.h"

#include <gtest/gtest.h>

#include "service/request.h"

namespace {

using workflow::FixOutcome;
using workflow::FixStop;

// Builds an outcome stopped at the given point. An empty jobID stands for a stop before a job
// existed; otherwise the same ID goes into the outcome and its job record.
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
  FixOutcome accepted = stopped(FixStop::kInterrupted,
                                std::string("Post: interrupted") + service::kMaybeAccepted, "");
  const Case cases[] = {
      {stopped(FixStop::kOutputTaken, "open a_fixed.pdf: file exists", ""),
       "open a_fixed.pdf: file exists; nothing was submitted"},
      {stopped(FixStop::kSubmission, "API HTTP 402: no credits", ""), "API HTTP 402: no credits"},
      {stopped(FixStop::kNotTried, "the service refused an earlier upload with API HTTP 402", ""),
       "not submitted; the service refused an earlier upload with API HTTP 402"},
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
      {stopped(FixStop::kInterrupted, "Post: interrupted", ""),
       "interrupted; nothing was submitted"},
      {accepted, "interrupted after the upload was sent; the service may have accepted it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error err = cli::fixError(c.fix);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.want, err.message());
  }
  EXPECT_FALSE(cli::fixError(FixOutcome{}));
}

}  // namespace
