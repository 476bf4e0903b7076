#include "front/records.h"

#include <utility>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/records.h"
#include "service/request.h"

namespace front {

using workflow::FixStop;

bool creditReturned(const service::JobResponse& job) {
  return job.Status == service::kStatusNeedsReview;
}

base::Result<base::Value> downloadFinishedJob(const platform::Context& ctx,
                                              const base::Config& config, const std::string& jobID,
                                              const std::string& output, FrontEnd front) {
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

base::Value fixRecord(const workflow::FixOutcome& fix) {
  const service::JobResponse& job = fix.job;
  std::vector<std::pair<std::string, base::Value>> members;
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

base::Error fixError(const workflow::FixOutcome& fix) {
  const std::string& id = fix.jobID;
  switch (fix.stop) {
    case FixStop::kNone:
      return {};
    case FixStop::kOutputTaken:
      return base::Error::wrap("", fix.cause, "; nothing was submitted");
    case FixStop::kSubmission:
      return fix.cause;
    case FixStop::kCreditLimit:
      return fix.cause;
    case FixStop::kTaken:
      return base::Error("another run of tagmend is working on the same content; see tagmend jobs");
    case FixStop::kSkipped:
      return {};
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
  return fix.cause;
}

base::Error unshownJobs(const base::Error& printError, const base::Value& result) {
  std::vector<std::string> jobs;
  auto collect = [&](const base::Value& record) {
    if (!record.is_object()) return;
    auto id = record.find("job_id");
    if (id != record.end() && id->is_string()) jobs.push_back(id->get<std::string>());
  };
  if (result.is_array()) {
    for (const base::Value& record : result) collect(record);
  } else {
    collect(result);
  }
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

base::Error downloadError(const std::string& jobID, const base::Error& err) {
  if (!err.interrupted()) return err;
  return base::Error("interrupted; job " + jobID +
                     " stays at the service; resume with tagmend download " + jobID +
                     " OUTPUT.pdf");
}

BatchReport batchReport(const base::Config& config, const workflow::BatchOutcome& run) {
  BatchReport report;
  if (run.error) {
    report.error = run.error;
    return report;
  }
  report.records = base::Value::array();
  std::size_t failed = 0;
  base::Error last;
  for (const workflow::BatchItem& item : run.items) {
    if (item.outcome.stop == FixStop::kSkipped) {
      report.records.push_back(base::sortedObject(
          {{"input", item.name}, {"status", "skipped"}, {"output", item.outcome.output}}));
      last = {};
      continue;
    }
    base::Error err = fixError(item.outcome);
    last = err;
    if (!err) {
      base::Value record = fixRecord(item.outcome);
      // A review without artifact would otherwise not say which file it is about.
      if (item.outcome.output.empty()) record["input"] = item.name;
      report.records.push_back(std::move(record));
      continue;
    }
    ++failed;
    std::vector<std::pair<std::string, base::Value>> members = {
        {"input", item.name},
        {"status", "error"},
        {"error", base::redact(err.message(), config.APIKey)}};
    if (!item.outcome.jobID.empty()) members.emplace_back("job_id", item.outcome.jobID);
    if (item.outcome.resumed) members.emplace_back("resumed", true);
    report.records.push_back(base::sortedObject(std::move(members)));
  }
  if (run.interrupted) {
    report.error = last ? base::Error(base::redact(last.message(), config.APIKey))
                        : base::Error("interrupted");
  } else if (failed > 0) {
    report.error = base::Error(std::to_string(failed) + " of " +
                               std::to_string(report.records.size()) + " files failed");
  }
  return report;
}

base::Value planRecord(const std::vector<workflow::PlanItem>& plan,
                       const service::UsageResponse& usage) {
  using workflow::PlanAction;
  base::Value files = base::Value::array();
  std::int64_t credits = 0;
  for (const workflow::PlanItem& item : plan) {
    std::vector<std::pair<std::string, base::Value>> members = {{"input", item.name}};
    switch (item.action) {
      case PlanAction::kSubmit:
        members.emplace_back("action", "submit");
        ++credits;
        break;
      case PlanAction::kFollow:
        members.emplace_back("action", "follow");
        members.emplace_back("job_id", item.jobID);
        break;
      case PlanAction::kDownload:
        members.emplace_back("action", "download");
        members.emplace_back("job_id", item.jobID);
        break;
      case PlanAction::kSkip:
        members.emplace_back("action", "skip");
        members.emplace_back("output", item.output);
        break;
      case PlanAction::kRefuse:
        members.emplace_back("action", "refuse");
        members.emplace_back("error", item.refusal.message());
        break;
      case PlanAction::kHold:
        members.emplace_back("action", "hold");
        members.emplace_back("error", item.refusal.message());
        break;
    }
    files.push_back(base::sortedObject(std::move(members)));
  }
  return base::sortedObject({{"files", std::move(files)},
                             {"credits", credits},
                             {"available_documents", usage.AvailableDocuments}});
}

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
