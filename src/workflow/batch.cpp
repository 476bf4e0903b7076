#include "workflow/batch.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/files.h"
#include "service/download.h"
#include "service/request.h"

namespace workflow {

bool isSourcePDF(std::string_view name, bool directory) {
  if (directory || service::isTempName(name)) return false;
  std::string lower = base::toLowerASCII(name);
  return base::hasSuffix(lower, ".pdf") && !base::hasSuffix(lower, kFixedSuffix) &&
         !base::hasSuffix(lower, kReviewSuffix);
}

BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir) {
  BatchOutcome run;
  // One listing, taken before the first file: outputs written during the run stay out of it.
  base::Result<std::vector<platform::DirEntry>> entries = ctx.os().files.listDir(dir);
  if (!entries) {
    run.error = entries.error();
    return run;
  }
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  base::Error refusal;  // the refusal of the key or the balance that ends the uploads of the run
  for (const platform::DirEntry& entry : *entries) {
    if (!isSourcePDF(entry.name, entry.directory)) continue;
    BatchItem item{entry.name, {}};
    if (refusal) {
      item.outcome.stop = FixStop::kNotTried;
      item.outcome.cause = refusal;
    } else {
      item.outcome = fixFile(ctx, config, platform::joinPath(dir, entry.name));
      const base::Error& cause = item.outcome.cause;
      if (item.outcome.stop == FixStop::kSubmission && cause.refusal() != base::Refusal::kNone) {
        refusal = cause;
      }
    }
    run.items.push_back(std::move(item));
    if (ctx.interrupted()) {
      run.interrupted = true;
      return run;
    }
  }
  if (run.items.empty()) run.error = base::Error("no source PDFs found in directory");
  return run;
}

}  // namespace workflow
