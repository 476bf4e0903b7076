#include "workflow/fix.h"

#include "base/strings.h"
#include "service/download.h"
#include "service/request.h"
#include "service/submit.h"
#include "workflow/poll.h"

namespace workflow {

std::string outputName(const std::string& inputPath, const service::JobResponse& job) {
  const char* suffix =
      job.Status == service::kStatusNeedsReview ? "_needs-review.pdf" : "_fixed.pdf";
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

base::Error interruptedJob(const std::string& jobID) {
  return base::Error("interrupted; job " + jobID + " continues at the service; resume with " +
                     "tagmend status " + jobID);
}

base::Result<base::Value> fixFile(const platform::Context& ctx, const base::Config& config,
                                  const std::string& path, FixTrace* trace) {
  FixTrace ignored;
  if (trace == nullptr) trace = &ignored;
  *trace = {};

  // A credit is spent only for an outcome that can be written: an earlier result, a
  // read-only directory or a name the file system cannot hold are found first.
  service::JobResponse accepted;
  accepted.Status = service::kStatusCompleted;
  if (base::Error err = service::checkOutputPath(ctx, outputName(path, accepted))) {
    return base::Error::wrap("", err, "; nothing was submitted");
  }

  base::Result<service::JobResponse> submitted = service::submitJob(ctx, config, path);
  if (!submitted) {
    const std::string& message = submitted.error().message();
    if (ctx.interrupted()) {
      if (base::hasSuffix(message, service::kMaybeAccepted)) {
        return base::Error(
            "interrupted after the upload was sent; the service may have accepted it");
      }
      return base::Error("interrupted; nothing was submitted");
    }
    trace->uploadRefused = service::refusesEveryUpload(submitted.error());
    trace->jobID = service::acceptedJobIDIn(submitted.error());
    return submitted.error();
  }
  trace->jobID = submitted->JobID;
  base::Result<service::JobResponse> job = pollJob(ctx, config, submitted->JobID);
  if (ctx.interrupted()) return interruptedJob(submitted->JobID);
  if (!job) return job.error();

  if (job->Status == service::kStatusFailed) {
    return base::Error("job " + job->JobID +
                       " failed; credit returned; check status before retry: " + job->Error);
  }
  const bool review = job->Status == service::kStatusNeedsReview;
  if (review && job->DownloadURL.empty()) {
    return base::sortedObject({{"job_id", job->JobID},
                               {"status", job->Status},
                               {"credit_returned", true},
                               {"message", "No review artifact is available"}});
  }
  std::string output = outputName(path, *job);
  if (base::Error err = service::downloadPDF(ctx, config, job->JobID, output)) {
    if (ctx.interrupted()) return interruptedJob(job->JobID);
    return base::Error::wrap(
        "", err,
        "; job remains finished; resume with tagmend download " + job->JobID + " OUTPUT.pdf");
  }
  return base::sortedObject({{"job_id", job->JobID},
                             {"status", job->Status},
                             {"output", output},
                             {"pages", job->Pages},
                             {"credit_returned", review}});
}

}  // namespace workflow
