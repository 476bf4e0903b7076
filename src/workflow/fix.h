#pragma once

#include <optional>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"
#include "workflow/decision.h"

namespace workflow {

// What fixing one file came to.
struct FixOutcome {
  FixStop stop = FixStop::kNone;
  base::Error cause;           // what failed, when the fix stopped short
  std::string jobID;           // the job of the file; empty when none is known
  bool resumed = false;        // the job is an earlier one of the same content, not sent now
  service::JobResponse job;    // the final record, once the job ended
  std::string output;          // the file written (or, skipped, found); empty for a review
                               // without artifact
  bool foreignOutput = false;  // skipped: the output found is one tagmend did not write
  std::string outputJob;       // skipped: the job that made the output found, when known
  std::optional<ledger::Content> content;  // the file's content, when it was read
};

// What a fix's outcome makes of its file in the ledger's record of sources.
ledger::SourceState sourceState(const FixOutcome& outcome);

// Enters what became of the file at `path` in the ledger, when there is one.
void recordSource(platform::Platform& os, ledger::Ledger* ledger, const base::Config& config,
                  const std::string& path, const FixOutcome& outcome);

// Carries one source PDF through its decision (decide), then gets its job (following the
// earlier one, or submitting the file: one that the service no longer knows, 404 or 410, is
// sent again) and finishes it (waits for it and downloads the result beside the input: the
// accepted PDF, the review artifact, or nothing for a review without artifact). The job ID is
// kept from the moment the service names it, whatever happens after; the ledger hears of the
// job as soon as the service accepts it, and of its final status and the output written.
FixOutcome fixFile(const platform::Context& ctx, const base::Config& config,
                   const std::string& path, const FixOptions& options = {});

// The same for a file already decided: acts on the decision.
FixOutcome carryOut(const platform::Context& ctx, const base::Config& config, const Source& source,
                    Decision decision, const FixOptions& options);

}  // namespace workflow
