#include "mcp/tools.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/paths.h"
#include "base/strings.h"
#include "front/records.h"
#include "ledger/ledger.h"
#include "platform/files.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/records.h"
#include "service/submit.h"
#include "workflow/poll.h"

namespace mcp {
namespace {

using base::Error;
using base::Result;
using base::Value;

std::string argument(const Arguments& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

// Refused before the path is touched: opening a share makes Windows sign in to that server
// as the user, and a device path reaches more than files.
std::string notLocal(std::string_view argumentName) {
  return std::string(argumentName) + " must be a local path, not a network or device path";
}

// Refused before the path is touched: opening a device name can block or act on the device
// (a serial port), and a name that ends in a dot or a space is one that Windows drops or,
// written through "\\?\", one that Explorer cannot open or delete.
std::string deviceName(std::string_view argumentName) {
  return std::string(argumentName) + " must name a file, not a device such as CON, NUL or COM1";
}
std::string droppedEnd(std::string_view argumentName) {
  return std::string(argumentName) + " must not end in a dot or a space";
}

// Why the ledger lets no upload or retry go out: a team ledger that cannot be reached.
Error uploadRefusal(const ledger::Opened& opened) {
  return opened.ledger ? opened.ledger->uploadRefusal() : Error();
}

// An assistant can be misled into naming any file: only a PDF leaves the machine.
Result<Value> submitFile(const platform::Context& ctx, const base::Config& config,
                         const std::string& path) {
  Result<service::Upload> upload = service::readUpload(ctx, path);
  if (!upload) return upload.error();
  if (!service::looksLikePDF(upload->firstBytes)) return Error("file_path is not a PDF file");
  ledger::Opened opened = ledger::open(ctx.os(), config);
  if (Error refused = uploadRefusal(opened)) return refused;
  return service::toValue(
      service::sendUpload(ctx, config, *upload,
                          ledger::entering(opened.ledger.get(), config.BaseURL,
                                           ledger::uploadAccepted(ctx.os(), *upload))));
}

Result<Value> submitPDF(const platform::Context& ctx, const base::Config& config,
                        const Arguments& args) {
  std::string filePath = base::trimSpace(argument(args, "file_path"));
  std::string url = base::trimSpace(argument(args, "url"));
  if (filePath.empty() == url.empty()) return Error("provide exactly one of file_path or url");
  if (!url.empty()) {
    ledger::Opened opened = ledger::open(ctx.os(), config);
    if (Error refused = uploadRefusal(opened)) return refused;
    ledger::Accepted accepted;
    accepted.input = url;
    return service::toValue(service::submitURL(
        ctx, config, url, ledger::entering(opened.ledger.get(), config.BaseURL, accepted)));
  }
  if (!platform::isAbsPath(filePath)) return Error("file_path must be an absolute local path");
  if (base::isNetworkOrDevicePath(filePath)) return Error(notLocal("file_path"));
  if (platform::isDeviceName(filePath)) return Error(deviceName("file_path"));
  return submitFile(ctx, config, filePath);
}

Result<Value> getPDFJob(const platform::Context& ctx, const base::Config& config,
                        const Arguments& args) {
  return service::toValue(service::getJobStatus(ctx, config, argument(args, "job_id")));
}

Result<Value> retryPDFJob(const platform::Context& ctx, const base::Config& config,
                          const Arguments& args) {
  ledger::Opened opened = ledger::open(ctx.os(), config);
  if (Error refused = uploadRefusal(opened)) return refused;
  ledger::Accepted retried;
  retried.retry = true;
  return service::toValue(
      service::retryJob(ctx, config, argument(args, "job_id"),
                        ledger::entering(opened.ledger.get(), config.BaseURL, retried)));
}

Result<Value> getPDFUsage(const platform::Context& ctx, const base::Config& config,
                          const Arguments&) {
  return service::toValue(service::getUsage(ctx, config));
}

Result<Value> downloadPDF(const platform::Context& ctx, const base::Config& config,
                          const Arguments& args) {
  std::string jobID = argument(args, "job_id");
  std::string outputPath = argument(args, "output_path");
  if (outputPath.empty()) return Error("output_path is required");
  if (!platform::isAbsPath(outputPath)) return Error("output_path must be an absolute local path");
  if (base::isNetworkOrDevicePath(outputPath)) return Error(notLocal("output_path"));
  if (platform::isDeviceName(outputPath)) return Error(deviceName("output_path"));
  if (platform::endsInDroppedChars(outputPath)) return Error(droppedEnd("output_path"));
  return front::downloadFinishedJob(ctx, config, jobID, outputPath, front::FrontEnd::kToolServer);
}

// How long wait_for_pdf_job waits: hosts end a call that lasts about a minute.
constexpr std::int64_t kDefaultWaitSeconds = 45;
constexpr std::int64_t kMaxWaitSeconds = 50;

// Reads the job as the command line's wait does, every poll interval, until it is final or
// the time the call may take is up; then the job as it was last read, which is no failure.
// Each read is reported as progress: the seconds waited of those asked for.
Result<Value> waitForPDFJob(const platform::Context& ctx, const base::Config& config,
                            const Arguments& args) {
  std::int64_t seconds = kDefaultWaitSeconds;
  if (std::string given = argument(args, "wait_seconds"); !given.empty()) {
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
      ctx.withProgress(nullptr), waiting, argument(args, "job_id"),
      [&](const service::JobResponse& job) {
        latest = job;
        if (progress != nullptr) {
          auto done = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
          progress->transferred(done.count(), seconds);
        }
      });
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

const std::vector<Tool> kTools = {
    {"submit_pdf",
     "Submit PDF for remediation",
     "Submit one PDF, reserving one organization document credit. Returns a durable job "
     "immediately; choose file_path OR url.",
     {{"file_path", kFilePathDescription, false},
      {"url", "Public HTTP(S) PDF URL; use instead of file_path", false}},
     Hints::kSpending,
     submitPDF},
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
     "returned organization credit.",
     {{"job_id", "Eligible failed/review job ID", true}},
     Hints::kSpending,
     retryPDFJob},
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
      {"output_path", "Absolute path for a new local PDF file", true}},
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
};

}  // namespace

std::span<const Tool> tools() { return kTools; }

const Tool* findTool(std::string_view name) {
  auto it = std::find_if(kTools.begin(), kTools.end(),
                         [&](const Tool& tool) { return tool.name == name; });
  return it == kTools.end() ? nullptr : &*it;
}

}  // namespace mcp
