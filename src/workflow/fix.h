#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"

namespace workflow {

// What an output's name ends in: the accepted PDF's, and a review artifact's.
inline constexpr const char* kFixedSuffix = "_fixed.pdf";
inline constexpr const char* kReviewSuffix = "_needs-review.pdf";

// The output path for a final job: the input without its last extension, plus kReviewSuffix
// for a review outcome or kFixedSuffix otherwise.
std::string outputName(const std::string& inputPath, const service::JobResponse& job);

// Where a fix stopped short of its outcome, so that each front end can say how to go on.
enum class FixStop {
  kNone,         // the fix came to its outcome
  kOutputTaken,  // the accepted outcome could not be written there: nothing was sent
  kSubmission,   // the submission failed
  kNotTried,     // not submitted: the cause is the service's refusal of an earlier upload
  kStatusRead,   // a status read failed while waiting
  kWaitLimit,    // the wait limit passed; the job continues at the service
  kJobFailed,    // the job ended "failed"; the cause holds the service's explanation
  kDownload,     // the finished job's artifact could not be saved
  kInterrupted,  // the run was asked to stop
};

// What fixing one file came to.
struct FixOutcome {
  FixStop stop = FixStop::kNone;
  base::Error cause;         // what failed, when the fix stopped short
  std::string jobID;         // the job created for the file; empty when none is known
  service::JobResponse job;  // the final record, once the job ended
  std::string output;        // the file written; empty for a review without artifact
};

// Submits the PDF, waits for its job and downloads the result beside it: the accepted PDF,
// the review artifact, or nothing for a review without artifact. The outputs are named after
// the name the system opens (Files::openedName). Before anything is sent it proves that the
// accepted outcome's file (<name>_fixed.pdf) could be written and that the review outcome's
// name (<name>_needs-review.pdf) fits the file system. The job ID is kept from the moment the
// service names it, whatever happens after.
FixOutcome fixFile(const platform::Context& ctx, const base::Config& config,
                   const std::string& path);

}  // namespace workflow
