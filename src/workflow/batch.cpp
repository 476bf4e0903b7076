#include "workflow/batch.h"

#include <algorithm>
#include <cstring>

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

namespace {

// The first bytes of an AppleDouble file, the metadata that macOS keeps as "._name".
constexpr char kAppleDoubleSignature[4] = {0x00, 0x05, 0x16, 0x07};

// Whether the file begins with the AppleDouble signature; one that cannot be read does not.
bool isAppleDouble(platform::Files& files, const std::string& path) {
  base::Result<std::unique_ptr<platform::File>> file = files.openRead(path);
  if (!file) return false;
  char head[sizeof kAppleDoubleSignature];
  std::size_t got = 0;
  while (got < sizeof head) {
    base::Result<std::size_t> n = (*file)->read(head + got, sizeof head - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got == sizeof head && std::memcmp(head, kAppleDoubleSignature, sizeof head) == 0;
}

}  // namespace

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
    if (entry.hidden || !isSourcePDF(entry.name, entry.directory)) continue;
    // macOS leaves "._name" beside a file on shared drives: its metadata, never a PDF.
    std::string path = platform::joinPath(dir, entry.name);
    if (entry.name.starts_with("._") && isAppleDouble(ctx.os().files, path)) continue;
    BatchItem item{entry.name, {}};
    if (refusal) {
      item.outcome.stop = FixStop::kNotTried;
      item.outcome.cause = refusal;
    } else {
      item.outcome = fixFile(ctx, config, path);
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
