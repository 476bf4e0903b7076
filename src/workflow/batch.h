#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/context.h"

namespace workflow {

// Whether a directory entry is a source PDF to fix: not a directory, named *.pdf in any
// letter case, and not an earlier output (*_fixed.pdf, *_needs-review.pdf).
bool isSourcePDF(std::string_view name, bool directory);

// Fixes every source PDF directly inside dir, in byte order of their names, and returns one
// record per file. Fails with the listing's error or "no source PDFs found in directory".
base::Result<base::Value> batchFix(const platform::Context& ctx, const base::Config& config,
                                   const std::string& dir);

}  // namespace workflow
