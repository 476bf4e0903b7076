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

// Submits the PDF, waits for its job and downloads the result beside it. Returns the
// download record or the review record without artifact; fails with the step's error,
// "job %s failed; credit returned; check status before retry: %s", or the download's error
// followed by "; job remains finished; resume with tagmend download JOB_ID OUTPUT.pdf" with
// the job's ID, so that the finished job's artifact is never lost to the user.
base::Result<base::Value> fixFile(const platform::Context& ctx, const base::Config& config,
                                  const std::string& path);

}  // namespace workflow
