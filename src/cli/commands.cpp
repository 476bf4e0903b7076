#include "cli/commands.h"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "base/redact.h"
#include "base/version.h"
#include "cli/output.h"
#include "cli/records.h"
#include "mcp/server.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/ledger.h"
#include "service/submit.h"
#include "workflow/batch.h"
#include "workflow/fix.h"
#include "workflow/progress.h"

namespace cli {
namespace {

using base::Error;
using base::Result;
using base::Value;

// The output path of every command with a result: a failure leaves with the key redacted, a
// result is printed as indented JSON without the key. A result that cannot be printed still
// names its jobs.
Error report(const Invocation& run, const Result<Value>& result) {
  if (!result) return Error(base::redact(result.error().message(), run.config.APIKey));
  Error printed = printJSON(run.out, base::redactedValue(run.config, *result));
  if (!printed) return {};
  return Error(base::redact(unshownJobs(printed, *result).message(), run.config.APIKey));
}

Error fix(const Invocation& run) {
  std::unique_ptr<service::Ledger> ledger = service::Ledger::open(run.ctx.os());
  workflow::FixStatus status(platform::baseName(run.words[0]));
  workflow::StatusLine line(run.err,
                            [&](std::chrono::seconds elapsed) { return status.line(elapsed); });
  workflow::FixOptions options;
  options.ledger = ledger.get();
  options.resendReviews = run.flags.resendReviews;
  options.listener = &status;
  workflow::FixOutcome fixed = workflow::fixFile(run.ctx, run.config, run.words[0], options);
  line.stop();
  if (Error err = fixError(fixed)) return report(run, err);
  return report(run, fixRecord(fixed));
}

Error submit(const Invocation& run) {
  return report(run, service::toValue(service::submitJob(run.ctx, run.config, run.words[1])));
}

// What a batch would do, sending nothing but one read of the organization's balance.
Error plan(const Invocation& run, const std::string& dir, const workflow::BatchOptions& options) {
  Result<std::vector<workflow::PlanItem>> plan =
      workflow::planBatch(run.ctx, run.config, dir, options);
  if (!plan) return report(run, plan.error());
  Result<service::UsageResponse> usage = service::getUsage(run.ctx, run.config);
  if (!usage) return report(run, usage.error());
  return report(run, planRecord(*plan, *usage));
}

// The records of the files handled are printed even when the run then fails: a run cut
// short or with failed files still reports each job it paid for.
Error batch(const Invocation& run) {
  const std::string dir = platform::directoryOperand(run.words[1]);
  std::unique_ptr<service::Ledger> ledger = service::Ledger::open(run.ctx.os());
  workflow::BatchOptions options;
  options.parallel = static_cast<int>(run.flags.parallel);
  options.maxCredits = run.flags.maxCredits;
  options.ledger = ledger.get();
  options.resendReviews = run.flags.resendReviews;
  if (run.flags.dryRun) return plan(run, dir, options);
  workflow::BatchStatus status;
  workflow::StatusLine line(run.err,
                            [&](std::chrono::seconds elapsed) { return status.line(elapsed); });
  options.listener = &status;
  workflow::BatchOutcome outcome = workflow::batchFix(run.ctx, run.config, dir, options);
  line.stop();
  BatchReport batch = batchReport(run.config, outcome);
  if (batch.records.empty()) return report(run, batch.error);
  if (Error err = report(run, batch.records)) return err;
  // A person at a terminal reads what the array came to on one line.
  if (run.err.isTerminal()) {
    (void)run.err.write(workflow::batchSummary(outcome, line.elapsed()) + "\n");
  }
  if (batch.error) return Error(base::redact(batch.error.message(), run.config.APIKey));
  return {};
}

// The ledger's jobs, newest first; with --refresh each job of the configured service as the
// service reports it now.
Error jobs(const Invocation& run) {
  if (run.flags.refresh) {
    if (Error invalid = base::validateConfig(run.config)) return invalid;
  }
  std::unique_ptr<service::Ledger> ledger = service::Ledger::open(run.ctx.os());
  std::vector<service::LedgerJob> known;
  if (ledger) known = ledger->newestFirst();
  Value list = Value::array();
  for (service::LedgerJob& job : known) {
    Error refreshed;
    if (run.flags.refresh && job.baseURL == run.config.BaseURL) {
      Result<service::JobResponse> now = service::getJobStatus(run.ctx, run.config, job.jobID);
      if (now && now->Status != job.status) {
        service::LedgerEntry entry;
        entry.jobID = job.jobID;
        entry.input = job.input;
        entry.size = job.size;
        entry.sha256 = job.sha256;
        entry.event = service::kEventStatus;
        entry.status = now->Status;
        (void)service::recordJob(run.ctx.os(), run.config, entry);
        job.status = now->Status;
      }
      if (!now) refreshed = now.error();
    }
    list.push_back(jobRecord(job, refreshed, run.config.APIKey));
  }
  return report(run, list);
}

Error status(const Invocation& run) {
  return report(run, service::toValue(service::getJobStatus(run.ctx, run.config, run.words[1])));
}

Error retry(const Invocation& run) {
  return report(run, service::toValue(service::retryJob(run.ctx, run.config, run.words[1])));
}

Error download(const Invocation& run) {
  const std::string& jobID = run.words[1];
  const std::string& output = run.words[2];
  Result<Value> record =
      downloadFinishedJob(run.ctx, run.config, jobID, output, FrontEnd::kCommandLine);
  if (!record) return report(run, downloadError(jobID, record.error()));
  return report(run, record);
}

Error usage(const Invocation& run) {
  return report(run, service::toValue(service::getUsage(run.ctx, run.config)));
}

// The tool server's outcome is the command's own: it prints nothing else.
// A host stops the server by signal and expects it gone at once.
Error serve(const Invocation& run) {
  platform::endAtOnceOnInterrupt();
  return mcp::serveMCP(run.ctx, run.config, run.in, run.out);
}

Error version(const Invocation& run) {
  if (run.flags.json) return printJSON(run.out, base::sortedObject({{"version", base::kVersion}}));
  (void)run.out.write(std::string("tagmend ") + base::kVersion + "\n");
  return {};
}

Error help(const Invocation& run) {
  (void)run.out.write(helpText());
  return {};
}

constexpr std::array<Command, 11> kCommands = {{
    {"", "<file.pdf>", true, true, Operands::kNone,
     "usage: tagmend FILE.pdf (one file; use tagmend batch DIR for several)", fix},
    {"submit", "<file.pdf>", true, true, Operands::kOne, "usage: tagmend submit FILE.pdf", submit},
    {"batch", "<dir>", true, true, Operands::kOne, "usage: tagmend batch DIR", batch},
    {"status", "<job_id>", true, true, Operands::kOne, "usage: tagmend status JOB_ID", status},
    {"retry", "<job_id>", true, true, Operands::kOne, "usage: tagmend retry JOB_ID", retry},
    {"download", "<job_id> <output.pdf>", true, true, Operands::kTwo,
     "usage: tagmend download JOB_ID OUTPUT.pdf", download},
    // Reads the ledger alone, unless asked to refresh (which checks the configuration).
    {"jobs", "", true, false, Operands::kAny, "", jobs},
    // Hosts may add words of their own to these.
    {"usage", "", true, true, Operands::kAny, "", usage},
    {"mcp-serve", "", true, true, Operands::kAny, "", serve, /*forPeople=*/false},
    {"version", "", true, false, Operands::kAny, "", version},
    {"help", "", false, false, Operands::kAny, "", help},
}};

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command& commandFor(const std::vector<std::string>& words) {
  const std::string_view word = words.empty() ? std::string_view("help") : words[0];
  for (const Command& command : kCommands) {
    if (!command.word.empty() && command.word == word) return command;
  }
  return kCommands[0];
}

bool runsForPeople(const std::vector<std::string>& args) {
  return commandFor(splitArgs(args).positional).forPeople;
}

Error checkOperands(const Command& command, const std::vector<std::string>& words) {
  std::size_t wanted = 0;  // positional words, the command word included
  switch (command.operands) {
    case Operands::kAny:
      return {};
    case Operands::kNone:
      wanted = 1;
      break;
    case Operands::kOne:
      if (words.size() < 2) return Error(words[0] + " requires a file or job ID");
      wanted = 2;
      break;
    case Operands::kTwo:
      wanted = 3;
      break;
  }
  if (words.size() != wanted) return Error(std::string(command.usage));
  return {};
}

std::string helpText() {
  std::string synopsis = "tagmend";
  const char* separator = " ";
  for (const Command& command : kCommands) {
    if (!command.inSynopsis) continue;
    synopsis += separator;
    synopsis += command.word;
    if (!command.word.empty() && !command.synopsis.empty()) synopsis += ' ';
    synopsis += command.synopsis;
    separator = " | ";
  }
  return synopsis + "\nFlags: " + flagSynopsis() + "\nStandard PDF: at most " +
         service::kMaxPagesText + " and " + service::kMaxUploadText +
         ". Review results return the reserved credit.\n";
}

}  // namespace cli
