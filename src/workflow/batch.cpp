#include "workflow/batch.h"

#include <algorithm>

#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "service/download.h"
#include "workflow/fix.h"

namespace workflow {
namespace {

base::Value errorRecord(const std::string& name, const std::string& message,
                        const base::Config& config, const std::string& jobID) {
  std::vector<std::pair<std::string, base::Value>> members = {
      {"input", name}, {"status", "error"}, {"error", base::redact(message, config.APIKey)}};
  if (!jobID.empty()) members.emplace_back("job_id", jobID);
  return base::sortedObject(std::move(members));
}

}  // namespace

bool isSourcePDF(std::string_view name, bool directory) {
  if (directory || service::isTempName(name)) return false;
  std::string lower = base::toLowerASCII(name);
  return base::hasSuffix(lower, ".pdf") && !base::hasSuffix(lower, "_fixed.pdf") &&
         !base::hasSuffix(lower, "_needs-review.pdf");
}

BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir) {
  BatchOutcome outcome;
  // One listing, taken before the first file: outputs written during the run stay out of it.
  base::Result<std::vector<platform::DirEntry>> entries = ctx.os().files.listDir(dir);
  if (!entries) {
    outcome.error = entries.error();
    return outcome;
  }
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  base::Value& records = outcome.records;
  int failed = 0;
  std::string refusal;  // why the service takes no more uploads this run
  for (const platform::DirEntry& entry : *entries) {
    if (!isSourcePDF(entry.name, entry.directory)) continue;
    if (!refusal.empty()) {
      records.push_back(errorRecord(entry.name, "not submitted; " + refusal, config, ""));
      ++failed;
      continue;
    }
    FixTrace trace;
    base::Result<base::Value> record =
        fixFile(ctx, config, base::joinPath(dir, entry.name), &trace);
    if (record) {
      // A review without artifact would otherwise not say which file it is about.
      if (!record->contains("output")) (*record)["input"] = entry.name;
      records.push_back(std::move(*record));
    } else {
      records.push_back(errorRecord(entry.name, record.error().message(), config, trace.jobID));
      ++failed;
      if (ctx.interrupted()) {
        outcome.error = base::Error(base::redact(record.error().message(), config.APIKey));
        return outcome;
      }
      if (trace.uploadRefused) {
        refusal = "the service refused an earlier upload with " +
                  record.error().message().substr(0, std::string_view("API HTTP 402").size());
      }
    }
    if (ctx.interrupted()) {
      outcome.error = base::Error("interrupted");
      return outcome;
    }
  }
  if (records.empty()) {
    outcome.error = base::Error("no source PDFs found in directory");
    return outcome;
  }
  if (failed > 0) {
    outcome.error = base::Error(std::to_string(failed) + " of " + std::to_string(records.size()) +
                                " files failed");
  }
  return outcome;
}

}  // namespace workflow
