#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/context.h"

namespace workflow {

// Whether a directory entry is a source PDF to fix: not a directory, named *.pdf in any
// letter case, and neither an earlier output (*_fixed.pdf, *_needs-review.pdf) nor a
// download's temporary file (.tagmend-NNN.pdf).
bool isSourcePDF(std::string_view name, bool directory);

// What a batch run came to: the records to print, one per file handled, and the failure the
// run ends with after them. No records means nothing is printed.
struct BatchOutcome {
  base::Value records = base::Value::array();
  base::Error error;
};

// Fixes every source PDF directly inside dir, in byte order of their names, with one record
// per file: fixFile's record (a review record without artifact also names its "input"), or
// an error record with "input", "status" "error", the "error" text and, when a job was
// created, its "job_id". Fails without records with the listing's error or "no source PDFs
// found in directory". After a refusal of the key or the balance (HTTP 401, 402, 403) the
// files not yet tried are recorded as not submitted, without a request. The run ends with
// "%d of %d files failed" when any record is an error, or, when it is interrupted, after the
// record of the file under way, with that file's interruption error.
BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir);

}  // namespace workflow
