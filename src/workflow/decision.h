#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "ledger/ledger.h"
#include "pdf/facts.h"
#include "platform/context.h"
#include "service/download.h"
#include "service/records.h"
#include "service/submit.h"

// What happens to one source PDF, asked once and answered as a value: the fix acts on it, the
// dry run of a batch prints it, so that a plan is what the run would do.
namespace workflow {

// What an output's name ends in: the accepted PDF's, and a review artifact's.
inline constexpr const char* kFixedSuffix = "_fixed.pdf";
inline constexpr const char* kReviewSuffix = "_needs-review.pdf";

// The output path for a final job: the input without its last extension, plus kReviewSuffix
// for a review outcome or kFixedSuffix otherwise.
std::string outputName(const std::string& inputPath, const service::JobResponse& job);

// A source PDF and where its outcomes go.
struct Source {
  std::string path;          // as given
  std::string fixedOutput;   // the accepted PDF's
  std::string reviewOutput;  // a review artifact's
  // The outputs go to a tree to publish: folders made as needed, files with the permissions
  // the user's file-creation mask gives.
  bool sharedOutputs = false;
  base::Error refusal;  // found before anything else, by what the file is called: refused
  std::string note;     // the file is no source to send (named like an output): why
};
// The outputs beside the source, named after the name the system opens
// (Files::openedName) whatever name it was given by.
Source sourceOf(platform::Files& files, const std::string& path);
// The outputs in `outputDir`, mirroring `name` (the source's path below the folder a batch
// was given): the accepted PDF under the source's own name, a review artifact as
// NAME_needs-review.pdf beside it, never under the source's name.
Source sourceInTree(const std::string& path, const std::string& outputDir, const std::string& name);

// Where a fix stopped short of its outcome, so that each front end can say how to go on.
enum class FixStop {
  kNone,          // the fix came to its outcome
  kOutputTaken,   // the accepted outcome could not be written there: nothing was sent
  kSubmission,    // the submission failed
  kRefused,       // the file was refused before anything was sent (the cause says why)
  kNotTried,      // not submitted: the cause is the service's refusal of an earlier upload
  kCreditLimit,   // not submitted: the run's submissions reached its limit (the cause says it)
  kSkipped,       // an earlier output of the file exists (output), or the file is no source to
                  // send: nothing to do (the cause, when set, says why)
  kStale,         // the output (output) was made from other content: nothing was sent (cause)
  kFailedBefore,  // the content's last job (jobID) failed: not sent again (the cause holds the
                  // service's explanation)
  kNotStarted,    // the run was interrupted before it started this file
  kTaken,         // another run kept the same content to itself for the whole wait limit
  kStatusRead,    // a status read failed while waiting
  kWaitLimit,     // the wait limit passed; the job continues at the service
  kJobFailed,     // the job ended "failed"; the cause holds the service's explanation
  kDownload,      // the finished job's artifact could not be saved
  kInterrupted,   // the run was asked to stop
};

// The run's say on the credits its uploads spend; the workers of a batch share what stands
// behind it. Called from several threads at once.
class Submissions {
 public:
  virtual ~Submissions() = default;

  // Why an upload may not go out.
  struct Hold {
    FixStop stop = FixStop::kNone;  // kNone: it may go out now
    base::Error cause;
  };
  // Asked once per file when its decision is made, whether it needs a credit or not; a file
  // that needs one is allowed or held (kCreditLimit, kNotTried). A run answers its files in
  // their order, whatever order they are decided in, so that the files held are those that a
  // plan of the same run holds. An upload allowed counts until settled.
  virtual Hold decide(bool needsCredit) = 0;
  // A further upload of a file decided before (its earlier job was gone, or another run let
  // go of its content): answered at once.
  virtual Hold reserveAgain() = 0;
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
  ledger::Ledger* ledger = nullptr;
  // A job that ended in review is sent again rather than followed, and a file whose review
  // artifact exists is no finished file.
  bool resendReviews = false;
  // A file whose accepted output (or, unless resendReviews, review artifact) exists is a
  // finished file: FixStop::kSkipped.
  bool skipFinished = false;
  // Outputs that tagmend wrote from other content than the source's now are sent again and
  // replaced, if they still hold what tagmend wrote; otherwise they are reported as stale.
  bool update = false;
  // A content whose last job failed is sent again; otherwise it is reported and not sent.
  bool retryFailed = true;
  // Decide only, as a plan does: nothing is made, claimed or entered in the ledger.
  bool plan = false;
  // A file whose first bytes claim a PDF is read locally before a credit is reserved
  // (readUploadFacts), and refused when qpdf cannot read it, it needs a password or it has
  // more than maxPages pages (pdf::refusal); off: every file is sent unread.
  bool checkPDF = true;
  std::int64_t maxPages = service::kMaxPages;
  // When the fix stops waiting: the wait for another run's claim ends then (FixStop::kTaken),
  // the wait for the job too (FixStop::kWaitLimit, the job kept in the ledger), and no upload
  // (FixStop::kNotStarted) or download (FixStop::kWaitLimit) begins after it. None: only the
  // wait limit counts.
  std::optional<platform::Clock::time_point> until;
  FixListener* listener = nullptr;
};

// What to do with one source file.
struct Decision {
  enum class Kind {
    kSubmit,         // send it: one credit
    kFollow,         // follow the ledger's earlier job of the same content, still running
    kDownloadAgain,  // that job ended with an artifact: fetch it again
    kSkip,           // its output exists (output): nothing to do
    kRefuse,         // it cannot be sent, or its outcome could not be written (stop, reason)
    kStale,          // its output was made from other content (output, reason)
    kFailedBefore,   // its content's last job failed (earlier)
    kHold,  // not sent now: the run's credits say so (kCreditLimit, kNotTried), or another run
            // kept the content to itself (kTaken), or the run was asked to stop meanwhile
            // (kInterrupted); stop and reason say which
  };
  Kind kind = Kind::kSubmit;
  FixStop stop = FixStop::kNone;  // kRefuse: kOutputTaken or kRefused; kHold: as above
  base::Error reason;             // kRefuse, kHold
  std::string output;             // kSkip, kStale: the output found
  bool foreignOutput = false;     // kSkip: that output is one tagmend did not write
  std::string outputJob;          // kSkip: the job that made that output, when known
  // kFollow, kDownloadAgain: the job to follow; kFailedBefore: the job that failed.
  std::optional<ledger::Job> earlier;
  // kSubmit with update: the stale accepted output, replaced if it still holds these bytes.
  std::optional<service::Written> replacing;
  std::optional<service::Upload> upload;   // the file opened, measured and hashed
  std::optional<ledger::Content> content;  // its size and SHA-256, once it was read
  std::optional<pdf::Facts> facts;         // what the local reading of the file found
  std::unique_ptr<ledger::Claim> claim;    // the claim on the content, for the fix's life
};

// Whether a fix follows the ledger's earlier job of the same content rather than sending the
// file again: not after "failed"; not after "needs_human_review" when reviews are sent again
// or that review's artifact is already beside the input; in any other case (running, ended
// with an artifact still to fetch) it does.
bool followsEarlierJob(const ledger::Job& earlier, bool resendReviews, bool reviewArtifactExists);

// The pause between two looks at another run's claim on the same content.
inline constexpr platform::Duration kClaimLook = std::chrono::milliseconds(250);

// What a local reading of an upload finds before it is sent: nothing for a file whose first
// bytes do not claim a PDF (service::looksLikePDF), which goes unread, else its facts
// (pdf::readFacts), the file left where sendUpload takes it up. Fails with the file system's
// error or "cannot load qpdf (install libqpdf29): ...".
base::Result<std::optional<pdf::Facts>> readUploadFacts(service::Upload& upload);

// The refusal of an upload before it is sent (the submit command, the submit_pdf tool): the
// failures of readUploadFacts, or pdf::refusal of the facts it found against maxPages; none when
// the file may go.
base::Error checkUpload(service::Upload& upload, std::int64_t maxPages);

// Decides what to do with the file, in this order: a file refused by its name or no source
// to send is so; a finished file is skipped (skipFinished): with a ledger, only when its output
// is one tagmend wrote from this same content, and as stale when tagmend wrote it from other
// content (unless update) or the output is no longer what tagmend wrote; an outcome that could
// not be written (an existing <name>_fixed.pdf, a folder that takes no new file, an output name
// the file system cannot hold) or a file that cannot be sent (readUpload) is refused; the file
// is read locally (checkPDF: readUploadFacts, its facts entered in the ledger); with a ledger, the
// content is claimed (waiting while another run has it, up to the wait limit) and an earlier job is
// followed as followsEarlierJob says (kDownloadAgain once it ended), or, when it failed and
// retryFailed is off, reported; a file that would be sent is refused when its facts say so
// (pdf::refusal), or when the ledger refuses uploads (a team ledger that cannot be reached),
// each with its reason, before the run's Submissions are asked; anything else is submitted,
// unless they hold it. Sends nothing.
Decision decide(const platform::Context& ctx, const base::Config& config, const Source& source,
                const FixOptions& options);

}  // namespace workflow
