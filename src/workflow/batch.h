#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "workflow/backoff.h"
#include "workflow/fix.h"
#include "workflow/sources.h"

namespace workflow {

// One source PDF of a batch run and what its fix came to.
struct BatchItem {
  std::string name;  // its path below the folder given, as the records name it
  FixOutcome outcome;
};

// What a batch run came to.
struct BatchOutcome {
  base::Error error;  // the listing's error, or "no source PDFs found in directory"
  // One per file, in the order of the files, when the run keeps them (BatchOptions).
  std::vector<BatchItem> items;
  bool interrupted = false;    // the run was asked to stop
  std::size_t notEntered = 0;  // without recursive: PDFs in folders below, not entered
  std::int64_t credits = 0;    // uploads of the run that the service accepted, or may have
};

// Hears how a batch comes along.
class BatchListener {
 public:
  virtual ~BatchListener() = default;
  // The files found, before the first starts.
  virtual void begun(std::size_t files) = 0;
  // From the workers' threads, as files start and end.
  virtual void started(std::size_t index) = 0;
  virtual void ended(std::size_t index, const FixOutcome& outcome) = 0;
  // Each file's outcome in the order of the files, as soon as it and every file before it
  // ended: the records can be given out as they become final. Never two calls at once.
  virtual void settled(const BatchItem& item) { (void)item; }
};

// How a batch goes about its work.
struct BatchOptions {
  int parallel = 1;                  // files in flight at once, 1 to 32
  std::int64_t maxCredits = -1;      // submissions the service may accept in this run; -1: any
  ledger::Ledger* ledger = nullptr;  // as FixOptions has it
  bool resendReviews = false;
  bool recursive = false;    // every folder below the one given
  std::string outputDir;     // where the outputs go, mirroring the tree; empty: beside the sources
  bool update = false;       // as FixOptions has it
  bool retryFailed = false;  // as FixOptions has it
  bool checkPDF = true;      // as FixOptions has it
  // The plan's page limit, asked once the files are found and before the first is decided
  // (the service's own, when the plan reads it); its failure ends the plan. None: the
  // standard document's (service::kMaxPages).
  std::function<base::Result<std::int64_t>()> pageLimit;
  // The outcomes are kept for the run's outcome; without, they are only told to the listener.
  bool keepItems = true;
  // When the run stops: no file starts after it (FixStop::kNotStarted), and the files under way
  // stop as FixOptions::until says, their jobs kept in the ledger for the next run. None: the
  // run goes on until every file ended.
  std::optional<platform::Clock::time_point> until;
  BatchListener* listener = nullptr;
};

// Whether a fix's outcome spent a credit of this run: a job sent now and accepted.
bool spentCredit(const FixOutcome& outcome);

// What a batch would do with one file.
enum class PlanAction {
  kSubmit,    // send it: one credit
  kFollow,    // follow the job another run sent and is still running
  kDownload,  // download the artifact of a job that ended, again
  kSkip,      // its output exists, or it is no source to send (refusal: why)
  kRefuse,    // it cannot be sent (too big, not a regular file, no room for its output)
  kHold,      // not sent: the run's credit limit would be reached
  kStale,     // its output was made from other content (output, refusal: why)
  kFailed,    // its content's last job failed (jobID, refusal: the service's explanation)
};

struct PlanItem {
  std::string name;  // as BatchItem has it
  PlanAction action = PlanAction::kSubmit;
  std::string jobID;    // kFollow, kDownload, kFailed
  std::string output;   // kSkip, kStale: the output found
  base::Error refusal;  // kRefuse, kHold, kStale, kFailed; kSkip: a reason, when there is one
  std::optional<pdf::Facts> facts;  // what the local reading of the file found, when it was read
};

// What a batch plans for its files, and what it found.
struct Plan {
  std::vector<PlanItem> items;
  std::size_t notEntered = 0;  // as BatchOutcome has it
};

// What batchFix would do with each source PDF, sending nothing: each file's decision (decide)
// as the run makes it, with the same selection, outputs, ledger and credit limit, read as they
// are now; nothing is made, claimed or entered. Fails as batchFix does before its first file, or
// with the failure of `pageLimit`.
base::Result<Plan> planBatch(const platform::Context& ctx, const base::Config& config,
                             const std::string& dir, const BatchOptions& options);

// The longest a batch lets the files started run ahead of the first one still in flight: what
// the run holds for the files that ended stays bounded, whatever the files' number.
inline constexpr std::size_t kMostAhead = 1024;

// Fixes every source PDF of dir (findSources: and with `recursive` of every folder below),
// started in the order of the files, up to `parallel` at once, each file's transfers on
// connections of its worker's own. Before anything is sent, files whose outputs would share a
// name (compared as the system compares names, and without regard to case on every system)
// and files with a device's name are refused. A file whose output exists is skipped, or
// found stale (FixOptions::skipFinished, update). After a refusal of the key or the balance
// (HTTP 401, 402, 403) no further file is submitted (FixStop::kNotTried); the files in flight
// go on to their end. The files held by the run's credits (`maxCredits` uploads accepted, or
// that may have been) stop with FixStop::kCreditLimit; which ones is decided in the order of the
// files (CreditBudget), as the plan decides it. With more than one in flight, an upload the
// service refuses for now (429, 503) goes out again as Backoff says. An interruption starts no
// further file (FixStop::kNotStarted); the files under way end as their fix does.
BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir, const BatchOptions& options = {});

}  // namespace workflow
