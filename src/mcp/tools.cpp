#include "mcp/tools.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "front/records.h"
#include "ledger/ledger.h"
#include "mcp/folder_tools.h"
#include "mcp/tool_call.h"
#include "platform/files.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/records.h"
#include "service/request.h"
#include "service/submit.h"
#include "workflow/decision.h"
#include "workflow/poll.h"

namespace mcp {
namespace {

using base::Error;
using base::Result;
using base::Value;

// A submission or retry counts against the session's limit once the service may have acted
// on it: a reply that cannot be read, one that was lost or cut, a gateway's error. Only a
// refusal (4xx) or a request that never went out in full leaves the count as it was.
Result<Value> counted(Allowance& allowance, const Result<service::JobResponse>& sent) {
  if (sent || service::mayHaveCreatedJob(sent.error())) allowance.credits.spent();
  return service::toValue(sent);
}

// A job of the ledger, returned in place of a new one: its ID, its last known status
// ("unknown" while none was read) and "resumed".
Value resumedRecord(const ledger::Job& job) {
  return base::sortedObject({{"job_id", job.jobID},
                             {"status", job.status.empty() ? std::string("unknown") : job.status},
                             {"resumed", true}});
}

// How long a submission waits for another run of tagmend that is sending the same content.
constexpr platform::Duration kClaimWait = std::chrono::seconds(45);

// The earlier job of the content at this service that a fix of the file would follow
// (workflow::followsEarlierJob), as the record that takes the place of a new submission; or
// nothing, the content then claimed in `claim` (when claims can be made) so that no other run
// sends it meanwhile. While another run holds the content with no job of it entered yet, it
// is looked at again every workflow::kClaimLook, up to kClaimWait; then the call fails with
// the fix's words for a content another run keeps to itself.
Result<std::optional<Value>> earlierSubmission(const platform::Context& ctx,
                                               const base::Config& config, ledger::Ledger& ledger,
                                               const service::Upload& upload,
                                               std::unique_ptr<ledger::Claim>& claim) {
  const ledger::Content content{upload.size, upload.sha256};
  platform::Clock& clock = ctx.os().clock;
  const platform::Clock::time_point giveUp = clock.now() + kClaimWait;
  for (;;) {
    Result<std::unique_ptr<ledger::Claim>> tried = ledger.tryClaim(config.BaseURL, content);
    Result<std::optional<ledger::Job>> earlier = ledger.latest(config.BaseURL, content);
    if (earlier && *earlier && workflow::followsEarlierJob(**earlier, false, false)) {
      (void)ledger.recordPath(content, ledger::ledgerPath(ctx.os(), upload.path));
      return std::optional<Value>(resumedRecord(**earlier));
    }
    if (!tried) return std::optional<Value>();
    if (*tried) {
      claim = std::move(*tried);
      return std::optional<Value>();
    }
    const platform::Clock::time_point now = clock.now();
    if (now >= giveUp) {
      workflow::FixOutcome taken;
      taken.stop = workflow::FixStop::kTaken;
      return front::fixError(taken);
    }
    clock.sleepUntil(std::min(giveUp, now + workflow::kClaimLook));
    if (ctx.interrupted()) {
      base::Facts facts;
      facts.interrupted = true;
      return Error("interrupted", facts);
    }
  }
}

// Why the ledger lets no upload or retry go out: a team ledger that cannot be reached.
Error uploadRefusal(const ledger::Opened& opened) {
  return opened.ledger ? opened.ledger->uploadRefusal() : Error();
}

// An assistant can be misled into naming any file: only a PDF leaves the machine. A content
// the ledger knows a running or finished job of is not sent again.
Result<Value> submitFile(const platform::Context& ctx, const base::Config& config,
                         const std::string& path, Allowance& allowance) {
  Result<service::Upload> upload = service::readUpload(ctx, path);
  if (!upload) return upload.error();
  if (!service::looksLikePDF(upload->firstBytes)) return Error("file_path is not a PDF file");
  if (Error refused = workflow::checkUpload(*upload, service::kMaxPages)) return refused;
  ledger::Opened opened = ledger::open(ctx.os(), config);
  std::unique_ptr<ledger::Claim> claim;
  if (opened.ledger && !upload->sha256.empty()) {
    Result<std::optional<Value>> earlier =
        earlierSubmission(ctx, config, *opened.ledger, *upload, claim);
    if (!earlier) return earlier.error();
    if (*earlier) return **earlier;
  }
  if (Error refused = uploadRefusal(opened)) return refused;
  return counted(allowance,
                 service::sendUpload(ctx, config, *upload,
                                     ledger::entering(opened.ledger.get(), config.BaseURL,
                                                      ledger::uploadAccepted(ctx.os(), *upload))));
}

Result<Value> submitPDF(const platform::Context& ctx, const base::Config& config,
                        const Arguments& args, Allowance& allowance) {
  std::string filePath = base::trimSpace(argumentOf(args, "file_path"));
  std::string url = base::trimSpace(argumentOf(args, "url"));
  if (filePath.empty() == url.empty()) return Error("provide exactly one of file_path or url");
  if (!url.empty()) {
    ledger::Opened opened = ledger::open(ctx.os(), config);
    if (Error refused = uploadRefusal(opened)) return refused;
    ledger::Accepted accepted;
    accepted.input = url;
    return counted(allowance, service::submitURL(
                                  ctx, config, url,
                                  ledger::entering(opened.ledger.get(), config.BaseURL, accepted)));
  }
  if (Error err =
          checkPath(ctx.os().files, allowance.folders, filePath, "file_path", PathUse::kSource)) {
    return err;
  }
  return submitFile(ctx, config, filePath, allowance);
}

// What a read of a job said goes to the ledger, when the ledger knows the job: the next
// submission of its content goes by it.
void recordRead(const platform::Context& ctx, const base::Config& config,
                const service::JobResponse& job) {
  ledger::Opened opened = ledger::open(ctx.os(), config);
  if (opened.ledger) (void)opened.ledger->recordStatus(config.BaseURL, job);
}

Result<Value> getPDFJob(const platform::Context& ctx, const base::Config& config,
                        const Arguments& args, Allowance&) {
  Result<service::JobResponse> job = service::getJobStatus(ctx, config, argumentOf(args, "job_id"));
  if (job) recordRead(ctx, config, *job);
  return service::toValue(job);
}

// The job that took the place of `jobID` at this service: the ledger's latest job of the same
// content, when it is another one and still running or completed.
std::optional<ledger::Job> replacement(ledger::Ledger& ledger, const base::Config& config,
                                       const std::string& jobID) {
  std::optional<ledger::Content> content;
  ledger::JobQuery query;
  query.baseURL = config.BaseURL;
  query.jobID = jobID;
  query.limit = 1;
  (void)ledger.eachJob(query, [&](const ledger::Job& job, const std::vector<std::string>&) {
    content = job.content;
    return false;
  });
  if (!content) return std::nullopt;
  Result<std::optional<ledger::Job>> latest = ledger.latest(config.BaseURL, *content);
  if (!latest || !*latest || (*latest)->jobID == jobID) return std::nullopt;
  const std::string& status = (*latest)->status;
  if (status == service::kStatusFailed || status == service::kStatusNeedsReview)
    return std::nullopt;
  return **latest;
}

Result<Value> retryPDFJob(const platform::Context& ctx, const base::Config& config,
                          const Arguments& args, Allowance& allowance) {
  const std::string jobID = argumentOf(args, "job_id");
  ledger::Opened opened = ledger::open(ctx.os(), config);
  if (opened.ledger) {
    if (std::optional<ledger::Job> newer = replacement(*opened.ledger, config, jobID)) {
      return resumedRecord(*newer);
    }
  }
  if (Error refused = uploadRefusal(opened)) return refused;
  ledger::Accepted retried;
  retried.retry = true;
  return counted(allowance,
                 service::retryJob(ctx, config, jobID,
                                   ledger::entering(opened.ledger.get(), config.BaseURL, retried)));
}

Result<Value> getPDFUsage(const platform::Context& ctx, const base::Config& config,
                          const Arguments&, Allowance&) {
  return service::toValue(service::getUsage(ctx, config));
}

Result<Value> downloadPDF(const platform::Context& ctx, const base::Config& config,
                          const Arguments& args, Allowance& allowance) {
  std::string jobID = argumentOf(args, "job_id");
  std::string outputPath = argumentOf(args, "output_path");
  if (outputPath.empty()) return Error("output_path is required");
  if (Error err = checkPath(ctx.os().files, allowance.folders, outputPath, "output_path",
                            PathUse::kOutput)) {
    return err;
  }
  return front::downloadFinishedJob(ctx, config, jobID, outputPath, front::FrontEnd::kToolServer);
}

// How long wait_for_pdf_job waits: hosts end a call that lasts about a minute.
constexpr std::int64_t kDefaultWaitSeconds = 45;
constexpr std::int64_t kMaxWaitSeconds = 50;

// Reads the job as the command line's wait does, every poll interval, until it is final or
// the time the call may take is up; then the job as it was last read, which is no failure.
// Each read is reported as progress: the seconds waited of those asked for.
Result<Value> waitForPDFJob(const platform::Context& ctx, const base::Config& config,
                            const Arguments& args, Allowance&) {
  std::int64_t seconds = kDefaultWaitSeconds;
  if (std::string given = argumentOf(args, "wait_seconds"); !given.empty()) {
    (void)std::from_chars(given.data(), given.data() + given.size(), seconds);
  }
  base::Config waiting = config;
  waiting.WaitTimeout = std::chrono::seconds(seconds);
  waiting.PollInterval = base::kDefaultPollInterval;
  platform::Clock& clock = ctx.os().clock;
  const platform::Clock::time_point start = clock.now();
  const platform::Clock::time_point end = start + waiting.WaitTimeout;
  std::optional<service::JobResponse> latest;
  platform::Progress* progress = ctx.progress();
  workflow::Waited waited = workflow::pollJob(
      ctx.withProgress(nullptr), waiting, argumentOf(args, "job_id"),
      [&](const service::JobResponse& job) {
        latest = job;
        if (progress != nullptr) {
          auto done = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
          progress->transferred(done.count(), seconds);
        }
      });
  if (latest) recordRead(ctx, config, *latest);
  if (waited.job) return service::toValue(*waited.job);
  if (waited.end == workflow::WaitEnd::kInterrupted) {
    if (waited.cause) return waited.cause;
    base::Facts facts;
    facts.interrupted = true;
    return Error("interrupted", facts);
  }
  // A read that the end of the time cut short is the end of the wait, not a failure.
  const bool timeUp = waited.end == workflow::WaitEnd::kLimitReached || clock.now() >= end;
  if (timeUp && latest) return service::toValue(*latest);
  return waited.cause;
}

// After a job that is not final yet, the assistant is told to go on waiting.
std::string waitAgain(const Value& job) {
  const std::string status = job.value("status", "");
  if (service::isTerminalStatus(status)) return "";
  return "Job " + job.value("job_id", "") + " is not finished yet (status " + base::quoted(status) +
         "); call wait_for_pdf_job again with the same job_id to keep waiting.";
}

// After a job of the ledger returned in place of a new one, the assistant is told why.
std::string resumedJob(const Value& job) {
  if (job.value("resumed", false) != true) return "";
  return "Job " + job.value("job_id", "") + " was made from the same content before (status " +
         base::quoted(job.value("status", "")) +
         "): it is returned in place of a new job, and no credit was spent. Follow it with "
         "wait_for_pdf_job, then download_pdf.";
}

const std::string kFilePathDescription = std::string("Absolute local PDF path, up to ") +
                                         service::kMaxUploadText + " and " + service::kMaxPagesText;

const std::string kPollSeconds = std::to_string(
    std::chrono::duration_cast<std::chrono::seconds>(base::kDefaultPollInterval).count());
const std::string kWaitDescription =
    "Wait for a PDF job to finish, reading it every " + kPollSeconds +
    " seconds for up to wait_seconds (" + std::to_string(kDefaultWaitSeconds) +
    " by default, at most " + std::to_string(kMaxWaitSeconds) +
    "). Returns the job as soon as it is completed, failed or needs_human_review, or as it "
    "stands when the time is up: then call again. Spends no credit.";
const std::string kWaitSecondsDescription = "Seconds to wait at most, 1 to " +
                                            std::to_string(kMaxWaitSeconds) + "; " +
                                            std::to_string(kDefaultWaitSeconds) + " when left out";

const std::string kFolderWorkDescription = "Seconds this call works at most, 1 to " +
                                           std::to_string(kMaxFolderSeconds) + "; " +
                                           std::to_string(kDefaultFolderSeconds) + " when left out";
const std::string kFixFolderDescription =
    "Fix every PDF of a local folder (optionally its whole tree) on the batch's own engine: "
    "submits, follows and downloads, up to " +
    std::to_string(kFolderParallel) + " files at once, for at most wait_seconds (" +
    std::to_string(kDefaultFolderSeconds) +
    " by default), each submission reserving one credit of what the session's credit limit "
    "leaves. Returns where the folder stands: counts by status, the credits spent and the files "
    "that need a person. Call again with the same arguments until it is finished: each call "
    "goes on from the ledger of paid jobs and pays nothing twice.";

const std::vector<Tool> kTools = {
    {"submit_pdf",
     "Submit PDF for remediation",
     "Submit one PDF, reserving one organization document credit. Returns a durable job "
     "immediately; choose file_path OR url. A file whose content already has a running or "
     "completed job returns that job (resumed) and reserves nothing.",
     {{"file_path", kFilePathDescription, false},
      {"url", "Public HTTP(S) PDF URL; use instead of file_path", false}},
     Hints::kSpending,
     submitPDF,
     resumedJob},
    {"get_pdf_job",
     "Get PDF job",
     "Get PDF processing/review status, validation evidence, credit settlement and retry "
     "availability.",
     {{"job_id", "Job ID returned by submit_pdf", true}},
     Hints::kReadOnly,
     getPDFJob},
    {"retry_pdf_job",
     "Retry PDF job",
     "Explicitly retry eligible failed/review work from its frozen input, reserving one "
     "returned organization credit. A later job of the same content that is running or "
     "completed is returned instead (resumed), reserving nothing.",
     {{"job_id", "Eligible failed/review job ID", true}},
     Hints::kSpending,
     retryPDFJob,
     resumedJob},
    {"get_pdf_usage",
     "Get PDF usage",
     "Read annual and purchased organization document balances and standard document limits.",
     {},
     Hints::kReadOnly,
     getPDFUsage},
    {"download_pdf",
     "Download PDF",
     "Download an accepted PDF or a clearly labeled review artifact to an explicit local "
     "output path. Refuses to overwrite files.",
     {{"job_id", "Completed or needs_human_review job ID", true},
      {"output_path", "Absolute path for a new local PDF file, ending in .pdf", true}},
     Hints::kDownload,
     downloadPDF},
    {"wait_for_pdf_job",
     "Wait for PDF job",
     kWaitDescription,
     {{"job_id", "Job ID returned by submit_pdf or retry_pdf_job", true},
      {"wait_seconds", kWaitSecondsDescription, false, 1, kMaxWaitSeconds}},
     Hints::kReadOnly,
     waitForPDFJob,
     waitAgain},
    {"plan_pdf_folder",
     "Plan a PDF folder",
     "Show what fix_pdf_folder would do with a local folder (optionally its whole tree), "
     "sending nothing and spending nothing: counts by action, the credits it needs against the "
     "organization's balance and what the session's credit limit leaves, and the files that "
     "need a person.",
     {{"folder", "Absolute path of the local folder", true},
      {"recursive", "Include every folder below it", false, 0, 0, true},
      {"output_folder",
       "Absolute path of a folder for the outputs, mirroring the tree; beside the PDFs when left "
       "out",
       false}},
     Hints::kReadOnly,
     planPDFFolder,
     planNote},
    {"fix_pdf_folder",
     "Fix a PDF folder",
     kFixFolderDescription,
     {{"folder", "Absolute path of the local folder", true},
      {"recursive", "Include every folder below it", false, 0, 0, true},
      {"output_folder",
       "Absolute path of a folder for the outputs, mirroring the tree; beside the PDFs when left "
       "out",
       false},
      {"max_credits",
       "The most credits this call may reserve, at most what the session's credit limit leaves; "
       "all of that when left out",
       false, 0, kMostCredits},
      {"wait_seconds", kFolderWorkDescription, false, 1, kMaxFolderSeconds}},
     Hints::kFolder,
     fixPDFFolder,
     fixNote},
};

}  // namespace

std::string argumentOf(const Arguments& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

std::span<const Tool> tools() { return kTools; }

const Tool* findTool(std::string_view name) {
  auto it = std::find_if(kTools.begin(), kTools.end(),
                         [&](const Tool& tool) { return tool.name == name; });
  return it == kTools.end() ? nullptr : &*it;
}

}  // namespace mcp
