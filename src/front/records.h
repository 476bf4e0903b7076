#pragma once

#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "ledger/ledger.h"
#include "platform/context.h"
#include "service/records.h"
#include "workflow/batch.h"
#include "workflow/fix.h"

// The records and the words of both front ends, the command line and the tool server: what
// they print or return for an outcome, and how they tell a user to go on.
namespace front {

// Which front end speaks.
enum class FrontEnd { kCommandLine, kToolServer };

// Whether the job's outcome gave back its reserved credit: a review outcome does.
bool creditReturned(const service::JobResponse& job);

// Reads the job and, when it has ended with an artifact ("completed" or "needs_human_review"),
// downloads it to a new file at `output`. Returns the download record: "job_id" as given, the
// output as given under "output" (command line) or "output_path" (tool server), "status" as
// read and "credit_returned". A job in any other status fails with "job has no terminal
// artifact yet" (command line) or "job has no terminal PDF artifact" (tool server) before
// anything is downloaded; the read's and the download's failures come back unchanged.
base::Result<base::Value> downloadFinishedJob(const platform::Context& ctx,
                                              const base::Config& config, const std::string& jobID,
                                              const std::string& output, FrontEnd front);

// The record the fix command prints for a fix that came to its outcome: "job_id", "status",
// "output", "pages" and "credit_returned"; for a review without artifact "job_id", "status",
// "credit_returned" and "message" instead; "resumed" true beside them for an earlier job of
// the same content that was followed instead of sending the file again.
base::Value fixRecord(const workflow::FixOutcome& fix);

// The failure of a fix that stopped short, with how to go on from the command line:
// "%s; nothing was submitted", the submission's error, "not submitted; %s", "polling stopped;
// resume with tagmend status %s: %w", "wait limit reached; job remains durable; resume with
// tagmend status %s", "job %s failed; credit returned; check status before retry: %s", "%s;
// job remains finished; resume with tagmend download %s OUTPUT.pdf", or for an interruption
// "interrupted; job %s continues at the service; resume with tagmend status %s",
// "interrupted after the upload was sent; the service may have accepted it" or "interrupted;
// nothing was submitted".
base::Error fixError(const workflow::FixOutcome& fix);

// The failure to print a result that holds jobs ("job_id" of the record, or of each record
// of a list), saying which, so that no paid job goes unseen: "%s; job %s was not shown; see it
// with tagmend status %s", or "%s; jobs %s were not shown; see each with tagmend status
// JOB_ID" with the IDs separated by blanks. Without jobs the failure is returned unchanged.
base::Error unshownJobs(const base::Error& printError, const base::Value& result);

// The failure of the download command: "interrupted; job %s stays at the service; resume
// with tagmend download %s OUTPUT.pdf" when the run was asked to stop, else the failure as it
// came.
base::Error downloadError(const std::string& jobID, const base::Error& err);

// What a batch's record says of its file.
enum class RecordKind {
  kFixed,       // "completed"
  kReview,      // "needs_human_review"
  kSkipped,     // "skipped"
  kHeld,        // "held": the run's credit limit kept it back, which is no failure
  kStale,       // "stale"
  kRefused,     // "refused": nothing was sent for it
  kFailed,      // "error", or "failed" for a content whose last job failed
  kNotStarted,  // "not_started": the run was interrupted first
};
inline constexpr std::size_t kRecordKinds = 8;
RecordKind recordKind(const workflow::FixOutcome& fix);

// One file's record in a batch's array, naming the file by its "input" (its path below the
// folder given): fixRecord's; "skipped" with the "output" found and the "reason" when there is
// one; "stale" with the "output" and the "reason"; "held" with the "reason"; "not_started";
// or "refused", "failed" or "error" with the "error" text (fixError) and, when a job is known,
// its "job_id" (and "resumed" for an earlier job followed). The key is redacted from every
// text.
base::Value batchRecord(const base::Config& config, const workflow::BatchItem& item);

// What the records of a run came to, tallied as they are given out.
struct BatchTally {
  void add(const workflow::BatchItem& item);
  std::size_t count(RecordKind kind) const;
  // The failure the run ends with: "interrupted; run the same batch again to resume" (after
  // "job %s continues at the service; " for a job the interruption stopped, and with " (N files
  // not started)"), "%d of %d files failed", "%d of %d files were not fixed: N failed,
  // N refused, N stale", or none when every file was fixed, for review, skipped or held.
  base::Error ending(bool interrupted) const;

  std::size_t files = 0;
  std::size_t counts[kRecordKinds] = {};
  base::Error keyRefusal;      // the first failure that was the service's refusal of the key
  base::Error last;            // the failure of the last record, when it was one
  std::string interruptedJob;  // the job of the last file the interruption stopped
};

// What the batch command prints, and the failure it ends with after that.
struct BatchReport {
  base::Value records;  // empty: nothing is printed
  base::Error error;
};

// The records of every file a run kept (batchRecord), and the failure it ends with: the
// listing's error, or BatchTally::ending.
BatchReport batchReport(const base::Config& config, const workflow::BatchOutcome& run);

// What `batch --dry-run` prints: "files", one record per source PDF with "input" and
// "action" ("submit", "follow" or "download" with its "job_id", "skip" with the "output"
// found and a "reason" when there is one, "refuse" or "hold" with the "error", "stale" with
// the "output" and the "reason", "failed" with the "job_id" and the "error"; for a file read
// locally, its "pages" and the "notes" kNoteTagged and kNoteNoText when they apply), the
// "credits" the submissions would reserve, the organization's "available_documents" and, when
// they fall short, "short_by".
inline constexpr const char* kNoteTagged = "already tagged";
inline constexpr const char* kNoteNoText = "no text layer (a scan that needs OCR)";
base::Value planRecord(const workflow::Plan& plan, const service::UsageResponse& usage);

// One job of the ledger as `tagmend jobs` prints it: "job_id", "api_url", "input" (the path it
// was sent from, or the URL), "submitted", "status" ("unknown" while none was read), "paths"
// (every path its content was seen at) when there are any, "output" when one was written, and
// "error" with the key redacted when refreshing it failed.
base::Value jobRecord(const ledger::Job& job, const std::vector<std::string>& paths,
                      const base::Error& refreshError, const std::string& apiKey);

}  // namespace front
