#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/ledger.h"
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
  kCreditLimit,  // not submitted: the run's submissions reached its limit (the cause says it)
  kSkipped,      // an earlier output of the file exists (output): nothing to do
  kTaken,        // another run kept the same content to itself for the whole wait limit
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
  std::string jobID;         // the job of the file; empty when none is known
  bool resumed = false;      // the job is an earlier one of the same content, not sent now
  service::JobResponse job;  // the final record, once the job ended
  std::string output;        // the file written (or, skipped, found); empty for a review
                             // without artifact
};

// Decides when the uploads of a run may go out; the workers of a batch share one. Called from
// several threads at once.
class Submissions {
 public:
  virtual ~Submissions() = default;

  // Why an upload may not go out.
  struct Hold {
    FixStop stop = FixStop::kNone;  // kNone: it may go out now
    base::Error cause;
  };
  // Asked before each upload; an upload allowed counts until settled.
  virtual Hold reserve() = 0;
  // The upload's outcome: none when the service accepted it. Returns how long to wait before
  // sending the same file again, when the service asked for a pause (429, 503) and the run
  // sends again; nothing to take the outcome as it is. `attempt` counts from 0.
  virtual std::optional<platform::Duration> settle(const base::Error& err, int attempt) = 0;
};

// Hears how a fix comes along, from the thread that runs it.
class FixListener {
 public:
  virtual ~FixListener() = default;
  // The upload's bytes sent so far, of `total`.
  virtual void uploading(std::int64_t sent, std::int64_t total) = 0;
  // Another run has the same content; the fix waits for it.
  virtual void waitingForOtherRun() = 0;
  // The job's status as last read: at once when it is known, then after each read.
  virtual void waiting(const std::string& jobID, const std::string& status) = 0;
  // The artifact's bytes received so far, of `total` when the service said.
  virtual void downloading(std::int64_t received, std::optional<std::int64_t> total) = 0;
};

// How a fix goes about its work.
struct FixOptions {
  Submissions* submissions = nullptr;  // null: each upload goes out at once, once
  // The ledger of paid jobs: an earlier job of the same content sent to the same service is
  // followed instead of sending the file again; null: every file is sent.
  service::Ledger* ledger = nullptr;
  // A job that ended in review is sent again rather than followed, and a file whose review
  // artifact exists is no finished file.
  bool resendReviews = false;
  // A file whose accepted output (or, unless resendReviews, review artifact) exists is a
  // finished file: FixStop::kSkipped.
  bool skipFinished = false;
  FixListener* listener = nullptr;
};

// Whether a fix follows the ledger's earlier job of the same content rather than sending the
// file again: not after "failed"; not after "needs_human_review" when reviews are sent again
// or that review's artifact is already beside the input; in any other case (running, ended
// with an artifact still to fetch) it does.
bool followsEarlierJob(const service::LedgerJob& earlier, bool resendReviews,
                       bool reviewArtifactExists);

// The pause between two looks at another run's claim on the same content.
inline constexpr platform::Duration kClaimLook = std::chrono::milliseconds(250);

// Submits the PDF, waits for its job and downloads the result beside it: the accepted PDF,
// the review artifact, or nothing for a review without artifact. The outputs are named after
// the name the system opens (Files::openedName). Before anything is sent it proves that the
// accepted outcome's file (<name>_fixed.pdf) could be written and that the review outcome's
// name (<name>_needs-review.pdf) fits the file system. The job ID is kept from the moment the
// service names it, whatever happens after. With a ledger, the content is claimed first
// (waiting, up to the wait limit, while another run has it: then kTaken), an earlier job is
// followed as followsEarlierJob says (one the service no longer knows, 404 or 410, is sent
// again), and the final status and the output written are entered.
FixOutcome fixFile(const platform::Context& ctx, const base::Config& config,
                   const std::string& path, const FixOptions& options = {});

}  // namespace workflow
