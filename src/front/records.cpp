/*
 * Turns the outcomes of fixes, batches, plans and ledger jobs into the JSON records and error
 * lines that a user gets. recordKind sorts an outcome into a kind, and both batchRecord and
 * BatchTally build on it, so a file's record and the batch's totals agree. fixRecord words the
 * successes and fixError the failures, for a single fix as for a file of a batch. batchReport
 * joins them: it records and tallies the items one by one, then asks the tally for the error that
 * ends the run. Messages that go into batch and job records pass through base::redact with the API
 * key first.
 */
#include "front/records.h"

#include <utility>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/records.h"
#include "service/request.h"
#include "workflow/batch.h"

namespace front {

using workflow::FixStop;

// Goes by the status alone: a job that needs review gives its credit back, a completed one does
// not. fixRecord does not ask this when there is no output file.
bool creditReturned(const service::JobResponse& job) {
  return job.Status == service::kStatusNeedsReview;
}

// Reads the job's status once, without waiting, and downloads when the job is completed or needs
// review. Any other status is an error before anything is fetched. The record is built after the
// download has succeeded, so a record means that the file was delivered.
base::Result<base::Value> downloadFinishedJob(const platform::Context& ctx,
                                              const base::Config& config, const std::string& jobID,
                                              const std::string& output, FrontEnd front) {
  // The front end changes the wording of the error and the name of the path's member, "output" or
  // "output_path"; the steps are the same for both.
  const bool commandLine = front == FrontEnd::kCommandLine;
  base::Result<service::JobResponse> job = service::getJobStatus(ctx, config, jobID);
  if (!job) return job.error();
  if (job->Status != service::kStatusCompleted && job->Status != service::kStatusNeedsReview) {
    return base::Error(commandLine ? "job has no terminal artifact yet"
                                   : "job has no terminal PDF artifact");
  }
  if (base::Error err = service::downloadPDF(ctx, config, jobID, output)) return err;
  return base::sortedObject({{"job_id", jobID},
                             {commandLine ? "output" : "output_path", output},
                             {"status", job->Status},
                             {"credit_returned", creditReturned(*job)}});
}

// Meant for an outcome that recordKind calls fixed or for review, as batchRecord uses it; the
// reason for a stop is not looked at here.
base::Value fixRecord(const workflow::FixOutcome& fix) {
  const service::JobResponse& job = fix.job;
  std::vector<std::pair<std::string, base::Value>> members;
  // With no output file there is nothing to review, so the record says that the credit came back
  // and gives a message in place of "output" and "pages".
  if (fix.output.empty()) {
    members = {{"job_id", job.JobID},
               {"status", job.Status},
               {"credit_returned", true},
               {"message", "No review artifact is available"}};
  } else {
    members = {{"job_id", job.JobID},
               {"status", job.Status},
               {"output", fix.output},
               {"pages", job.Pages},
               {"credit_returned", creditReturned(job)}};
  }
  if (fix.resumed) members.emplace_back("resumed", true);
  return base::sortedObject(std::move(members));
}

// The error line for the way a fix stopped, empty for a finished or a skipped one. Where a job may
// still be running or holds a finished file, the text names the command that picks it up again, so
// the user need not pay for a second upload. The result is not redacted; batchRecord and
// batchReport do that themselves.
base::Error fixError(const workflow::FixOutcome& fix) {
  const std::string& id = fix.jobID;
  switch (fix.stop) {
    case FixStop::kNone:
      return {};
    case FixStop::kOutputTaken:
      return base::Error::wrap("", fix.cause, "; nothing was submitted");
    case FixStop::kSubmission:
    case FixStop::kRefused:
    case FixStop::kStale:
      return fix.cause;
    case FixStop::kFailedBefore:
      return base::Error("not sent: the last job of this content, " + id + ", failed: " +
                         fix.cause.message() + "; run with --retry-failed to send it again");
    case FixStop::kNotStarted:
      return base::Error("not started: the run was interrupted; run it again to resume");
    case FixStop::kCreditLimit:
      return fix.cause;
    case FixStop::kTaken:
      return base::Error("another run of tagmend is working on the same content; see tagmend jobs");
    case FixStop::kSkipped:
      return {};
    // The cause belongs to an earlier upload, so its HTTP status alone is passed on: a cause with
    // status 401 ends the line in "API HTTP 401".
    case FixStop::kNotTried:
      return base::Error("not submitted; the service refused an earlier upload with API HTTP " +
                         std::to_string(fix.cause.httpStatus()));
    case FixStop::kStatusRead:
      return base::Error::wrap("polling stopped; resume with tagmend status " + id + ": ",
                               fix.cause);
    case FixStop::kWaitLimit:
      return base::Error("wait limit reached; job remains durable; resume with tagmend status " +
                         id);
    case FixStop::kJobFailed:
      return base::Error(
          "job " + fix.job.JobID +
          " failed; credit returned; check status before retry: " + fix.cause.message());
    case FixStop::kDownload:
      // The job's artifact is never lost to the user: the line names the job to fetch it from.
      return base::Error::wrap(
          "", fix.cause,
          "; job remains finished; resume with tagmend download " + fix.job.JobID + " OUTPUT.pdf");
    case FixStop::kInterrupted:
      // Three cases, from the most to the least that is known: a job ID proves that the job
      // exists; without one, the cause may show that the upload went out in full; otherwise
      // nothing was submitted. The ID has to be tested first, or a known job would be reported as
      // merely possible.
      if (!id.empty()) {
        return base::Error("interrupted; job " + id +
                           " continues at the service; resume with tagmend status " + id);
      }
      // The whole upload went out before the reply was lost.
      if (service::mayHaveCreatedJob(fix.cause)) {
        return base::Error(
            "interrupted after the upload was sent; the service may have accepted it");
      }
      return base::Error("interrupted; nothing was submitted");
  }
  // Reached by no enumerator listed above; it covers a value outside them.
  return fix.cause;
}

// For a result that could not be printed: adds to the print error the IDs of the jobs it held, so
// that they are not lost with the output. `result` may be one record or an array of them.
base::Error unshownJobs(const base::Error& printError, const base::Value& result) {
  std::vector<std::string> jobs;
  auto collect = [&](const base::Value& record) {
    // Values that are no objects, and records without a text "job_id", such as that of a file not
    // started, add nothing.
    if (!record.is_object()) return;
    auto id = record.find("job_id");
    if (id != record.end() && id->is_string()) jobs.push_back(id->get<std::string>());
  };
  if (result.is_array()) {
    for (const base::Value& record : result) collect(record);
  } else {
    collect(result);
  }
  // No job was hidden, so the print error stands alone.
  if (jobs.empty()) return printError;
  if (jobs.size() == 1) {
    return base::Error::wrap(
        "", printError,
        "; job " + jobs[0] + " was not shown; see it with tagmend status " + jobs[0]);
  }
  std::string list;
  for (const std::string& id : jobs) list += (list.empty() ? "" : " ") + id;
  return base::Error::wrap(
      "", printError, "; jobs " + list + " were not shown; see each with tagmend status JOB_ID");
}

// Rewrites an interruption to say how to fetch the file later; any other error comes back as it
// was.
base::Error downloadError(const std::string& jobID, const base::Error& err) {
  if (!err.interrupted()) return err;
  return base::Error("interrupted; job " + jobID +
                     " stays at the service; resume with tagmend download " + jobID +
                     " OUTPUT.pdf");
}

// The one place that maps a stop to a kind. The live count of failures, the records and the tally
// follow it, so a change here shows in all of them.
RecordKind recordKind(const workflow::FixOutcome& fix) {
  switch (fix.stop) {
    case FixStop::kNone:
      return fix.job.Status == service::kStatusNeedsReview ? RecordKind::kReview
                                                           : RecordKind::kFixed;
    case FixStop::kSkipped:
      return RecordKind::kSkipped;
    case FixStop::kCreditLimit:
      return RecordKind::kHeld;
    case FixStop::kStale:
      return RecordKind::kStale;
    case FixStop::kRefused:
    case FixStop::kOutputTaken:
      return RecordKind::kRefused;
    case FixStop::kNotStarted:
      return RecordKind::kNotStarted;
    // Takes in the stops not named above, among them an interrupted fix, a failed download and a
    // reached wait limit. A new FixStop counts as failed until it gets a case of its own.
    default:
      return RecordKind::kFailed;
  }
}

// One file's record in a batch. Finished files take fixRecord's members, held, stale and skipped
// ones a status with its reason, and refused or failed ones the text of fixError.
base::Value batchRecord(const base::Config& config, const workflow::BatchItem& item) {
  const workflow::FixOutcome& fix = item.outcome;
  // Leaves out "output" and the reason when the outcome has none, so a reader must not count on
  // either.
  auto reasoned = [&](const char* status, const char* reasonName) {
    std::vector<std::pair<std::string, base::Value>> members = {{"input", item.name},
                                                                {"status", status}};
    if (!fix.output.empty()) members.emplace_back("output", fix.output);
    if (fix.cause)
      members.emplace_back(reasonName, base::redact(fix.cause.message(), config.APIKey));
    return base::sortedObject(std::move(members));
  };
  switch (recordKind(fix)) {
    case RecordKind::kFixed:
    case RecordKind::kReview: {
      // The fix's own record, naming its file.
      std::vector<std::pair<std::string, base::Value>> members = {{"input", item.name}};
      base::Value record = fixRecord(fix);
      for (auto it = record.begin(); it != record.end(); ++it) {
        // "input" is already there as the file's name in the batch; skipping it keeps the member
        // from appearing twice.
        if (it.key() != "input") members.emplace_back(it.key(), it.value());
      }
      return base::sortedObject(std::move(members));
    }
    case RecordKind::kSkipped:
      return reasoned("skipped", "reason");
    case RecordKind::kStale:
      return reasoned("stale", "reason");
    case RecordKind::kHeld:
      return reasoned("held", "reason");
    case RecordKind::kNotStarted:
      return base::sortedObject({{"input", item.name}, {"status", "not_started"}});
    case RecordKind::kRefused:
    case RecordKind::kFailed:
      break;
  }
  base::Error err = fixError(fix);
  // "failed" is kept for a file whose earlier job had failed and which was not sent again; the
  // other failures, a job that failed in this run included, read "error".
  std::vector<std::pair<std::string, base::Value>> members = {
      {"input", item.name},
      {"status", recordKind(fix) == RecordKind::kRefused
                     ? "refused"
                     : (fix.stop == FixStop::kFailedBefore ? "failed" : "error")},
      {"error", base::redact(err.message(), config.APIKey)}};
  if (!fix.jobID.empty()) members.emplace_back("job_id", fix.jobID);
  if (fix.resumed) members.emplace_back("resumed", true);
  return base::sortedObject(std::move(members));
}

void BatchTally::add(const workflow::BatchItem& item) {
  ++files;
  RecordKind kind = recordKind(item.outcome);
  // The kind's number is the index, so `counts` needs a slot for each RecordKind.
  ++counts[static_cast<std::size_t>(kind)];
  if (kind == RecordKind::kFailed || kind == RecordKind::kRefused) {
    base::Error err = fixError(item.outcome);
    // Keeps the first refusal of the key; later ones do not replace it.
    if (!keyRefusal && err && err.refusal() == base::Refusal::kKey) keyRefusal = err;
    last = err;
  } else {
    // `last` follows the latest item, so a file that did not fail clears the error of the one
    // before.
    last = {};
  }
  // When several jobs were interrupted, the one added last is named.
  if (item.outcome.stop == FixStop::kInterrupted && !item.outcome.jobID.empty()) {
    interruptedJob = item.outcome.jobID;
  }
}

std::size_t BatchTally::count(RecordKind kind) const {
  return counts[static_cast<std::size_t>(kind)];
}

// The error that ends the batch, or none when no file went wrong. To be asked once all items are
// added. An interruption comes before the counts, because the files left over are then no failures
// but work to resume.
base::Error BatchTally::ending(bool interrupted) const {
  if (interrupted) {
    std::string line = "interrupted; ";
    if (!interruptedJob.empty()) line += "job " + interruptedJob + " continues at the service; ";
    line += "run the same batch again to resume";
    if (std::size_t waiting = count(RecordKind::kNotStarted); waiting > 0) {
      line += " (" + base::countOf(waiting, "file") + " not started)";
    }
    return base::Error(line);
  }
  // Files not started count as failed. Held ones are in none of these sums, so a batch whose other
  // files went well ends without an error despite them.
  const std::size_t failed = count(RecordKind::kFailed) + count(RecordKind::kNotStarted);
  const std::size_t refused = count(RecordKind::kRefused);
  const std::size_t stale = count(RecordKind::kStale);
  const std::size_t wrong = failed + refused + stale;
  if (wrong == 0) return {};
  const std::string of = std::to_string(wrong) + " of " + std::to_string(files) + " files ";
  // With 12 files, 2 failed alone give "2 of 12 files failed"; 2 failed and 1 refused give "3 of
  // 12 files were not fixed: 2 failed, 1 refused".
  if (refused == 0 && stale == 0) return base::Error(of + "failed");
  std::string parts;
  auto part = [&](std::size_t n, const char* what) {
    if (n == 0) return;
    parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  part(failed, "failed");
  part(refused, "refused");
  part(stale, "stale");
  return base::Error(of + "were not fixed: " + parts);
}

BatchReport batchReport(const base::Config& config, const workflow::BatchOutcome& run) {
  BatchReport report;
  // An error of the run as a whole leaves the records unfilled, even if the run has items.
  if (run.error) {
    report.error = run.error;
    return report;
  }
  // Made an array at once, so a run without items reports an empty list.
  report.records = base::Value::array();
  BatchTally tally;
  for (const workflow::BatchItem& item : run.items) {
    report.records.push_back(batchRecord(config, item));
    tally.add(item);
  }
  report.error = tally.ending(run.interrupted);
  // The new error is made from the redacted text alone; other details of the old one, such as an
  // HTTP status, do not carry over.
  if (report.error) report.error = base::Error(base::redact(report.error.message(), config.APIKey));
  return report;
}

// Shows what a run would do with each file and what it would cost. Nothing is sent from here; the
// balance comes in with `usage`.
base::Value planRecord(const workflow::Plan& plan, const service::UsageResponse& usage) {
  using workflow::PlanAction;
  base::Value files = base::Value::array();
  std::int64_t credits = 0;
  for (const workflow::PlanItem& item : plan.items) {
    std::vector<std::pair<std::string, base::Value>> members = {{"input", item.name}};
    // Adds the action and one member that goes with it, dropping the member when its value is
    // empty.
    auto named = [&](const char* action, const char* key, const std::string& value) {
      members.emplace_back("action", action);
      if (!value.empty()) members.emplace_back(key, value);
    };
    switch (item.action) {
      case PlanAction::kSubmit:
        members.emplace_back("action", "submit");
        // Submitting is the one action that costs a credit; following or downloading an existing
        // job adds none.
        ++credits;
        break;
      case PlanAction::kFollow:
        named("follow", "job_id", item.jobID);
        break;
      case PlanAction::kDownload:
        named("download", "job_id", item.jobID);
        break;
      case PlanAction::kSkip:
        named("skip", "output", item.output);
        // A skip may come without a reason, unlike the stale and failed actions below, which write
        // theirs unconditionally.
        if (item.refusal) members.emplace_back("reason", item.refusal.message());
        break;
      case PlanAction::kRefuse:
        named("refuse", "error", item.refusal.message());
        break;
      case PlanAction::kHold:
        named("hold", "error", item.refusal.message());
        break;
      case PlanAction::kStale:
        named("stale", "output", item.output);
        members.emplace_back("reason", item.refusal.message());
        break;
      case PlanAction::kFailed:
        named("failed", "job_id", item.jobID);
        members.emplace_back("error", item.refusal.message());
        break;
    }
    // Page count and notes appear when the file could be read; "notes" is left out when there are
    // none.
    if (item.facts && item.facts->readable) {
      members.emplace_back("pages", item.facts->pages);
      std::vector<std::string> notes;
      if (item.facts->tagged()) notes.emplace_back(kNoteTagged);
      if (!item.facts->textLayer()) notes.emplace_back(kNoteNoText);
      if (!notes.empty()) members.emplace_back("notes", std::move(notes));
    }
    files.push_back(base::sortedObject(std::move(members)));
  }
  std::vector<std::pair<std::string, base::Value>> members = {
      {"files", std::move(files)},
      {"credits", credits},
      {"available_documents", usage.AvailableDocuments}};
  // 5 files to submit with 3 documents available give "short_by" 2; with enough of them the member
  // is absent.
  if (credits > usage.AvailableDocuments) {
    members.emplace_back("short_by", credits - usage.AvailableDocuments);
  }
  return base::sortedObject(std::move(members));
}

// A failed refresh does not hide the job: the status in the ledger is still shown, with the error
// beside it. The key serves to redact that error and is not itself put in the record.
base::Value jobRecord(const ledger::Job& job, const std::vector<std::string>& paths,
                      const base::Error& refreshError, const std::string& apiKey) {
  std::vector<std::pair<std::string, base::Value>> members = {
      {"job_id", job.jobID},
      {"api_url", job.baseURL},
      {"input", job.input},
      {"submitted", job.submitted},
      {"status", job.status.empty() ? std::string("unknown") : job.status}};
  if (!paths.empty()) members.emplace_back("paths", paths);
  if (!job.output.empty()) members.emplace_back("output", job.output);
  if (refreshError) members.emplace_back("error", base::redact(refreshError.message(), apiKey));
  return base::sortedObject(std::move(members));
}

}  // namespace front
