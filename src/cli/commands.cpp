#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "cli/output.h"
#include "cli/records.h"
#include "cli/setup.h"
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

// The output path of every command with a result: a failure leaves with the key redacted and,
// when the service refused the key, where that key came from; a result is printed as
// indented JSON without the key. A result that cannot be printed still names its jobs.
Error report(const Invocation& run, const Result<Value>& result) {
  if (!result) {
    Error failed = withKeyOrigin(result.error(), run.settings);
    return Error(base::redact(failed.message(), run.config.APIKey));
  }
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
  if (!batch.error) return {};
  // The records say what each file came to; the last line says whose key was refused.
  std::string failed = batch.error.message();
  for (const workflow::BatchItem& item : outcome.items) {
    Error itemError = fixError(item.outcome);
    if (itemError && itemError.refusal() == base::Refusal::kKey) {
      failed = withKeyOrigin(Error(failed, itemError.facts()), run.settings).message();
      break;
    }
  }
  return Error(base::redact(failed, run.config.APIKey));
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

Error loginCommand(const Invocation& run) {
  Result<Value> saved = login(run);
  // The key is checked and saved here: a refusal of it says so itself.
  if (!saved)
    return Error(base::redact(saved.error().message(), run.config.APIKey), saved.error().facts());
  return report(run, saved);
}

// The record, then, when it reports a problem, a failure that names the first.
Error config(const Invocation& run) {
  Result<std::string> ledger = ledgerPlace(run.ctx.os(), false);
  if (Error printed = report(run, settingsRecord(run.settings, ledger))) return printed;
  return settingsProblem(run.settings, ledger);
}

constexpr std::array<Command, 13> kCommands = {{
    {"", "<file.pdf>", "fix one PDF: upload it, wait for its job, write the result beside it", true,
     true, Operands::kNone, "usage: tagmend FILE.pdf (one file; use tagmend batch DIR for several)",
     fix, /*forPeople=*/true, /*usesLedger=*/true},
    {"submit", "<file.pdf>", "upload one PDF and print its job at once (reserves a credit)", true,
     true, Operands::kOne, "usage: tagmend submit FILE.pdf", submit, /*forPeople=*/true,
     /*usesLedger=*/true},
    {"batch", "<dir>", "fix every PDF directly inside a directory (--parallel N at once)", true,
     true, Operands::kOne, "usage: tagmend batch DIR", batch, /*forPeople=*/true,
     /*usesLedger=*/true},
    {"status", "<job_id>", "print a job as the service reports it", true, true, Operands::kOne,
     "usage: tagmend status JOB_ID", status},
    {"retry", "<job_id>", "send a failed or review job back into processing (reserves a credit)",
     true, true, Operands::kOne, "usage: tagmend retry JOB_ID", retry, /*forPeople=*/true,
     /*usesLedger=*/true},
    {"download", "<job_id> <output.pdf>", "write the PDF of a finished job to a new file", true,
     true, Operands::kTwo, "usage: tagmend download JOB_ID OUTPUT.pdf", download},
    // Reads the ledger alone, unless asked to refresh (which checks the configuration).
    {"jobs", "", "list the jobs of the ledger, newest first; --refresh reads them again", true,
     false, Operands::kAny, "", jobs, /*forPeople=*/true, /*usesLedger=*/true},
    // Hosts may add words of their own to these.
    {"usage", "", "print the organization's credits and document limits", true, true,
     Operands::kAny, "", usage},
    {"login", "", "save your API key where tagmend reads it, asked for without showing it", true,
     false, Operands::kAny, "", loginCommand},
    {"config", "", "show where each setting comes from, and why the configuration file is ignored",
     true, false, Operands::kAny, "", config},
    {"mcp-serve", "", "serve the tools to an AI assistant on standard input and output", true, true,
     Operands::kAny, "", serve, /*forPeople=*/false, /*usesLedger=*/true},
    {"version", "", "print the version", true, false, Operands::kAny, "", version},
    {"help", "", "print this help; tagmend --help adds the flags", false, false, Operands::kAny, "",
     help},
}};

// The edits between two words: letters added, dropped or changed, and two neighbours swapped.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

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

std::optional<std::string_view> meantCommand(platform::Files& files, const std::string& word) {
  // Longer words are no command's typo, and are not compared.
  constexpr std::size_t kLongestTypo = 32;
  if (word.empty() || word.size() > kLongestTypo ||
      word.find_first_of("./\\:") != std::string::npos) {
    return std::nullopt;
  }
  std::optional<std::string_view> meant;
  std::size_t closest = 3;
  const std::string folded = base::toLowerASCII(word);
  for (const Command& command : kCommands) {
    if (command.word.empty()) continue;
    std::size_t distance = editDistance(folded, command.word);
    if (distance < closest) {
      closest = distance;
      meant = command.word;
    }
  }
  // A file of that name is what the user meant.
  if (meant && files.checkNewName(word)) return std::nullopt;
  return meant;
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
  std::string text = synopsis + "\nFlags: " + flagSynopsis() + "\nStandard PDF: at most " +
                     service::kMaxPagesText + " and " + service::kMaxUploadText +
                     ". Review results return the reserved credit.\n\nCommands:\n";
  auto form = [](const Command& command) {
    std::string line = "tagmend";
    if (!command.word.empty()) line += " " + std::string(command.word);
    if (!command.synopsis.empty()) line += " " + std::string(command.synopsis);
    return line;
  };
  std::size_t width = 0;
  for (const Command& command : kCommands) width = std::max(width, form(command).size());
  for (const Command& command : kCommands) {
    std::string line = form(command);
    text += "  " + line + std::string(width + 2 - line.size(), ' ') + std::string(command.summary) +
            "\n";
  }
  return text;
}

}  // namespace cli
