#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/tools.h"
#include "platform/context.h"

// The tools that work a whole folder on the batch's own engine and the ledger of paid jobs:
// its plan, and its fix in calls of bounded time that each go on where the last one stopped.
namespace mcp {

// How long one call of fix_pdf_folder works: hosts end a call that lasts about a minute.
inline constexpr std::int64_t kDefaultFolderSeconds = 45;
inline constexpr std::int64_t kMaxFolderSeconds = 50;
// The files in flight at once: the service works on their jobs side by side.
inline constexpr int kFolderParallel = 4;
// The bound of max_credits as the schema writes it.
inline constexpr std::int64_t kMostCredits = 1000000;
// The most files a result names; the others are only counted.
inline constexpr std::size_t kListedFiles = 25;

// plan_pdf_folder: the dry run of the folder (`folder`, `recursive`, `output_folder`), as the
// batch command's plan makes it with no limit on credits, and one read of the organization's
// balance. Returns "total_files", "actions" (the count of each planned action: "submit",
// "follow", "download", "skip", "refuse", "hold", "stale", "failed"), "credits" (the
// submissions), "available_documents", "short_by" when they fall short,
// "session_credits_left", and "files": the plan's records of at most kListedFiles files,
// those that need a person (refuse, stale, failed) first, with "files_not_listed" for the
// others and "not_entered" for PDFs in folders below that a plan without `recursive` left
// out. Fails with the path rules (checkPath), the plan's failure, or the read's.
base::Result<base::Value> planPDFFolder(const platform::Context& ctx, const base::Config& config,
                                        const Arguments& args, Allowance& allowance);

// What the assistant is told after a plan that needs more credits than the session may spend.
std::string planNote(const base::Value& plan);

// fix_pdf_folder: the batch run of the folder, kFolderParallel files at once, for at most
// `wait_seconds`: no file starts and no transfer begins after that, and the jobs under way are
// left to the next call, which finds them in the ledger. The run may reserve `max_credits`
// (at most what the session's limit leaves, all of it when left out), and what it spent counts
// against the session's limit. Progress is the count of files ended, of all the folder's.
// Returns "total_files", "statuses" (the count of each: "completed", "needs_human_review",
// "skipped", "held", "in_progress", "not_started", "refused", "stale", "failed", "error"),
// "credits_spent", "session_credits_left", "finished" (no file under way or not started), and
// "files": the batch records of at most kListedFiles files, those that need a person
// (needs_human_review, refused, stale, failed, error) first, with "files_not_listed" and
// "not_entered" as the plan has them. Fails with the path rules, "max_credits must not exceed
// the %d credits this session may still reserve (TAGMEND_MCP_CREDIT_LIMIT, or the bundle's
// setting)", "fix_pdf_folder keeps its jobs in the ledger of paid jobs, which cannot be
// used: %s", or the batch's failure before its first file.
base::Result<base::Value> fixPDFFolder(const platform::Context& ctx, const base::Config& config,
                                       const Arguments& args, Allowance& allowance);

// What the assistant is told after a fix: to call again while the folder is not finished, or
// what the files waiting for credits need.
std::string fixNote(const base::Value& run);

}  // namespace mcp
