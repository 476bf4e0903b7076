#include "workflow/fix.h"

#include "service/download.h"
#include "service/request.h"
#include "service/submit.h"
#include "workflow/poll.h"

namespace workflow {

std::string outputName(const std::string& inputPath, const service::JobResponse& job) {
  const char* suffix = job.Status == service::kStatusNeedsReview ? kReviewSuffix : kFixedSuffix;
  std::string stem = inputPath;
  for (std::size_t i = inputPath.size(); i > 0; --i) {
    char c = inputPath[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      stem.resize(i - 1);
      break;
    }
  }
  return stem + suffix;
}

FixOutcome fixFile(const platform::Context& ctx, const base::Config& config,
                   const std::string& path) {
  FixOutcome outcome;
  auto stop = [&](FixStop where, base::Error cause) {
    outcome.stop = where;
    outcome.cause = std::move(cause);
    return outcome;
  };

  // The outputs are named after the file the system opens, whatever name it was given by.
  platform::Files& files = ctx.os().files;
  const std::string opened = files.openedName(path);

  // A credit is spent only for an outcome that can be written: an earlier result, a
  // read-only directory or a name the file system cannot hold are found first. An earlier
  // review artifact does not stop a new run, but the review outcome's name must fit too.
  service::JobResponse accepted, review;
  accepted.Status = service::kStatusCompleted;
  review.Status = service::kStatusNeedsReview;
  if (base::Error err = service::checkOutputPath(ctx, outputName(opened, accepted))) {
    return stop(FixStop::kOutputTaken, err);
  }
  if (base::Error err = files.checkNameFits(outputName(opened, review))) {
    return stop(FixStop::kOutputTaken, err);
  }

  base::Result<service::JobResponse> submitted = service::submitJob(ctx, config, path);
  if (!submitted) {
    const base::Error& err = submitted.error();
    outcome.jobID = err.acceptedJobID();
    return stop(err.interrupted() ? FixStop::kInterrupted : FixStop::kSubmission, err);
  }
  outcome.jobID = submitted->JobID;

  Waited waited = pollJob(ctx, config, submitted->JobID);
  if (!waited.job) {
    FixStop where = waited.end == WaitEnd::kInterrupted    ? FixStop::kInterrupted
                    : waited.end == WaitEnd::kLimitReached ? FixStop::kWaitLimit
                                                           : FixStop::kStatusRead;
    return stop(where, waited.cause);
  }
  outcome.job = std::move(*waited.job);
  const service::JobResponse& job = outcome.job;
  if (job.Status == service::kStatusFailed)
    return stop(FixStop::kJobFailed, base::Error(job.Error));
  if (job.Status == service::kStatusNeedsReview && job.DownloadURL.empty()) return outcome;

  std::string output = outputName(opened, job);
  if (base::Error err = service::downloadPDF(ctx, config, job.JobID, output)) {
    return stop(err.interrupted() ? FixStop::kInterrupted : FixStop::kDownload, err);
  }
  outcome.output = std::move(output);
  return outcome;
}

}  // namespace workflow
