#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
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

// Fixes every source PDF directly inside dir, in byte order of their names, one after the
// other. Files the user's own listings leave out (DirEntry::hidden) and AppleDouble files
// ("._*" beginning with the AppleDouble signature, of which only 4 bytes are read) are no
// source PDFs. After a refusal of the key or the balance (HTTP 401, 402, 403) the files not
// yet tried are not submitted (FixStop::kNotTried). An interruption ends the run after the
// file under way.
BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir);

}  // namespace workflow
