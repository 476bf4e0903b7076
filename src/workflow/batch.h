#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "workflow/backoff.h"
#include "workflow/fix.h"

namespace workflow {

// Whether a directory entry is a source PDF to fix: not a directory, named *.pdf in any
// letter case, and neither an earlier output (*_fixed.pdf, *_needs-review.pdf) nor a
// download's temporary file (.tagmend-NNN.pdf).
bool isSourcePDF(std::string_view name, bool directory);

// One source PDF of a batch run and what its fix came to.
struct BatchItem {
  std::string name;  // the entry's name as listed
  FixOutcome outcome;
};

// What a batch run came to.
struct BatchOutcome {
  base::Error error;             // the listing's error, or "no source PDFs found in directory"
  std::vector<BatchItem> items;  // one per file handled, in the order handled
  bool interrupted = false;      // the run was asked to stop after the last item
};

// Hears how a batch comes along, from the workers' threads.
class BatchListener {
 public:
  virtual ~BatchListener() = default;
  // The files selected, before the first starts.
  virtual void begun(std::size_t files) = 0;
  virtual void started(std::size_t index) = 0;
  virtual void ended(std::size_t index, const FixOutcome& outcome) = 0;
};

// How a batch goes about its work.
struct BatchOptions {
  int parallel = 1;                  // files in flight at once, 1 to 32
  std::int64_t maxCredits = -1;      // submissions the service may accept in this run; -1: any
  ledger::Ledger* ledger = nullptr;  // as FixOptions has it
  bool resendReviews = false;
  BatchListener* listener = nullptr;
};

// Whether a fix's outcome spent a credit of this run: a job sent now and accepted.
bool spentCredit(const FixOutcome& outcome);

// The source PDFs directly inside dir, by name in byte order. Files the user's own listings
// leave out (DirEntry::hidden) and AppleDouble files ("._*" beginning with the AppleDouble
// signature, of which only 4 bytes are read) are no source PDFs. Fails with the listing's
// error or "no source PDFs found in directory".
base::Result<std::vector<std::string>> sourcePDFs(const platform::Context& ctx,
                                                  const std::string& dir);

// What a batch would do with one file.
enum class PlanAction {
  kSubmit,    // send it: one credit
  kFollow,    // follow the job another run sent and is still running
  kDownload,  // download the artifact of a job that ended, again
  kSkip,      // its output exists
  kRefuse,    // it cannot be sent (too big, not a regular file, no room for its output)
  kHold,      // not sent: the run's credit limit would be reached
};

struct PlanItem {
  std::string name;  // the entry's name as listed
  PlanAction action = PlanAction::kSubmit;
  std::string jobID;    // kFollow, kDownload
  std::string output;   // kSkip: the output found
  base::Error refusal;  // kRefuse: why; kHold: the limit
};

// What batchFix would do with each source PDF, sending nothing: each file's decision (decide)
// as the run makes it, with the same selection, outputs, ledger and credit limit, read as they
// are now, and no claim taken.
base::Result<std::vector<PlanItem>> planBatch(const platform::Context& ctx,
                                              const base::Config& config, const std::string& dir,
                                              const BatchOptions& options);

// Fixes every source PDF directly inside dir (sourcePDFs), started in byte order of their
// names, up to `parallel` at once, each file's transfers on connections of its worker's own. A
// file whose output exists is skipped (FixOptions::skipFinished). After a refusal of the key
// or the balance (HTTP 401, 402, 403) no further file is submitted (FixStop::kNotTried); the
// files in flight go on to their end. The files held by the run's credits (`maxCredits`
// uploads accepted, or that may have been) stop with FixStop::kCreditLimit; which ones is
// decided in the order of the names (CreditBudget), as the plan decides it. With more than
// one in flight, an upload the service refuses for now (429, 503) goes out again as Backoff
// says. An interruption starts no further file; the files under way end as their fix does.
// The items keep the order of the names whatever order the files end in.
BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir, const BatchOptions& options = {});

}  // namespace workflow
