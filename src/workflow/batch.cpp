#include "workflow/batch.h"

#include <algorithm>

#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "workflow/fix.h"

namespace workflow {

bool isSourcePDF(std::string_view name, bool directory) {
  if (directory) return false;
  std::string lower = base::toLowerASCII(name);
  return base::hasSuffix(lower, ".pdf") && !base::hasSuffix(lower, "_fixed.pdf") &&
         !base::hasSuffix(lower, "_needs-review.pdf");
}

base::Result<base::Value> batchFix(const platform::Context& ctx, const base::Config& config,
                                   const std::string& dir) {
  // One listing, taken before the first file: outputs written during the run stay out of it.
  base::Result<std::vector<platform::DirEntry>> entries = ctx.os().files.listDir(dir);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  base::Value records = base::Value::array();
  for (const platform::DirEntry& entry : *entries) {
    if (!isSourcePDF(entry.name, entry.directory)) continue;
    base::Result<base::Value> record = fixFile(ctx, config, base::joinPath(dir, entry.name));
    if (record) {
      records.push_back(std::move(*record));
    } else {
      records.push_back(
          base::sortedObject({{"input", entry.name},
                              {"status", "error"},
                              {"error", base::redact(record.error().message(), config.APIKey)}}));
    }
  }
  if (records.empty()) return base::Error("no source PDFs found in directory");
  return records;
}

}  // namespace workflow
