#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/context.h"
#include "service/records.h"

namespace workflow {

// The output path for a final job: the input without its last extension, plus
// "_needs-review.pdf" for a review outcome or "_fixed.pdf" otherwise.
std::string outputName(const std::string& inputPath, const service::JobResponse& job);

// What a fix did at the service, for a caller that keeps records of several files.
struct FixTrace {
  std::string jobID;           // the job created for the file; empty when none was
  bool uploadRefused = false;  // the service refused the upload for the key or the balance
};

// Submits the PDF, waits for its job and downloads the result beside it. Returns the
// download record or the review record without artifact. Before anything is sent it proves
// that the accepted outcome's file (<name>_fixed.pdf) could be written, failing with the file
// system's error followed by "; nothing was submitted". Fails with the submission's or the
// wait's error, "job %s failed; credit returned; check status before retry: %s", or the
// download's error followed by "; job remains finished; resume with tagmend download JOB_ID
// OUTPUT.pdf" with the job's ID, so that the finished job's artifact is never lost to the
// user. When the run is interrupted it fails with "interrupted; job %s continues at the
// service; resume with tagmend status %s", or, before the service named a job,
// "interrupted; nothing was submitted" or "interrupted after the upload was sent; the service
// may have accepted it".
base::Result<base::Value> fixFile(const platform::Context& ctx, const base::Config& config,
                                  const std::string& path, FixTrace* trace = nullptr);

// The failure of a run interrupted while the job of that ID was under way at the service.
base::Error interruptedJob(const std::string& jobID);

}  // namespace workflow
