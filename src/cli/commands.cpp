#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "cli/check.h"
#include "cli/output.h"
#include "cli/report_output.h"
#include "cli/setup.h"
#include "cli/status_line.h"
#include "cli/terminal.h"
#include "front/records.h"
#include "ledger/ledger.h"
#include "mcp/server.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "report/report.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/submit.h"
#include "workflow/batch.h"
#include "workflow/fix.h"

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
  return Error(base::redact(front::unshownJobs(printed, *result).message(), run.config.APIKey));
}

// The user's ledger for this run; when it cannot be used, was begun anew, or is a team
// ledger that cannot be reached, one line on the error stream says so.
std::unique_ptr<ledger::Ledger> openLedger(const Invocation& run) {
  ledger::Opened opened = ledger::open(run.ctx.os(), run.config);
  if (!opened.notice.empty()) (void)run.err.write(failureLine(Error(opened.notice)));
  return std::move(opened.ledger);
}

// The ledger for a command that sends one upload or retry: the refusal of a team ledger
// that cannot be reached is the command's own failure, said once.
Result<std::unique_ptr<ledger::Ledger>> openLedgerToSend(const Invocation& run) {
  ledger::Opened opened = ledger::open(run.ctx.os(), run.config);
  if (opened.ledger) {
    if (Error refused = opened.ledger->uploadRefusal()) return refused;
  }
  if (!opened.notice.empty()) (void)run.err.write(failureLine(Error(opened.notice)));
  return std::move(opened.ledger);
}

// A file operand that is a pattern the shell left unexpanded (cmd.exe expands none) is
// refused before anything is opened or sent: no file has that name.
Error refuseWildcard(const std::string& operand) {
  if (!platform::holdsWildcard(operand)) return {};
  return Error(
      "tagmend does not expand wildcards; to fix every PDF of a folder use tagmend batch FOLDER");
}

Error fix(const Invocation& run) {
  if (Error refused = refuseWildcard(run.words[0])) return refused;
  std::unique_ptr<ledger::Ledger> ledger = openLedger(run);
  FixStatus status(platform::baseName(run.words[0]), run.ctx.os().clock);
  StatusLine line(run.err, run.ctx.os().clock,
                  [&](std::chrono::seconds elapsed) { return status.line(elapsed); });
  workflow::FixOptions options;
  options.ledger = ledger.get();
  options.resendReviews = run.flags.resendReviews;
  options.checkPDF = !run.flags.noCheck;
  options.listener = &status;
  workflow::FixOutcome fixed = workflow::fixFile(run.ctx, run.config, run.words[0], options);
  line.stop();
  if (Error err = front::fixError(fixed)) return report(run, err);
  return report(run, front::fixRecord(fixed));
}

Error submit(const Invocation& run) {
  if (Error refused = refuseWildcard(run.words[1])) return refused;
  Result<service::Upload> upload = service::readUpload(run.ctx, run.words[1]);
  if (!upload) return report(run, upload.error());
  if (!run.flags.noCheck) {
    if (Error refused = workflow::checkUpload(*upload, service::kMaxPages)) {
      return report(run, refused);
    }
  }
  Result<std::unique_ptr<ledger::Ledger>> ledger = openLedgerToSend(run);
  if (!ledger) return report(run, ledger.error());
  return report(run, service::toValue(service::sendUpload(
                         run.ctx, run.config, *upload,
                         ledger::entering(ledger->get(), run.config.BaseURL,
                                          ledger::uploadAccepted(run.ctx.os(), *upload)))));
}

// The line that tells of the PDFs in folders below that a run without --recursive left.
void tellNotEntered(const Invocation& run, std::size_t notEntered) {
  if (notEntered == 0) return;
  (void)run.err.write(failureLine(Error(base::countOf(notEntered, "PDF") + " in folders below " +
                                        run.words[1] + (notEntered == 1 ? " was" : " were") +
                                        " not entered; tagmend batch --recursive includes them")));
}

// What a batch would do, sending nothing but one read of the organization's balance; a plan
// that needs more credits than the organization has ends in a failure after it is printed.
Error plan(const Invocation& run, const std::string& dir, workflow::BatchOptions options) {
  // The balance is read once the files are found: its page limit is the one the plan holds
  // each file to.
  Result<service::UsageResponse> usage = Error();
  options.pageLimit = [&]() -> Result<std::int64_t> {
    usage = service::getUsage(run.ctx, run.config);
    if (!usage) return usage.error();
    return usage->Standard.MaxPages > 0 ? usage->Standard.MaxPages : service::kMaxPages;
  };
  Result<workflow::Plan> plan = workflow::planBatch(run.ctx, run.config, dir, options);
  if (!plan) return report(run, plan.error());
  if (!usage && !usage.error()) usage = service::getUsage(run.ctx, run.config);
  if (!usage) return report(run, usage.error());
  Value record = front::planRecord(*plan, *usage);
  if (Error err = report(run, record)) return err;
  tellNotEntered(run, plan->notEntered);
  if (record.contains("short_by")) {
    const std::int64_t credits = record["credits"].get<std::int64_t>();
    return Error("the plan needs " +
                 base::countOf(static_cast<unsigned long long>(credits), "credit") +
                 " and the organization has " + std::to_string(usage->AvailableDocuments) +
                 " documents available: " + std::to_string(record["short_by"].get<std::int64_t>()) +
                 " short");
  }
  return {};
}

// Prints each file's record as soon as it and every file before it ended, and tallies them.
class BatchPrinter : public BatchStatus {
 public:
  BatchPrinter(const Invocation& run) : run_(run), printer_(run.out, run.config) {}
  void attach(StatusLine* line) { line_ = line; }
  void settled(const workflow::BatchItem& item) override {
    BatchStatus::settled(item);
    tally.add(item);
    if (workflow::spentCredit(item.outcome)) ++credits;
    Value record = front::batchRecord(run_.config, item);
    if (printed_) {
      unshown_.push_back(std::move(record));
      return;
    }
    // On a terminal the records pass above the status line, which is drawn again after them.
    auto print = [&] { printed_ = printer_.add(record); };
    if (line_ != nullptr && run_.out.isTerminal()) {
      line_->above(print);
    } else {
      print();
    }
    if (printed_) unshown_.push_back(std::move(record));
  }
  // Ends the array; fails with the stream's error, naming the jobs no record showed.
  Error finish() {
    if (!printed_) printed_ = printer_.finish();
    if (!printed_) return {};
    return front::unshownJobs(printed_, unshown_);
  }

  front::BatchTally tally;
  std::size_t credits = 0;

 private:
  const Invocation& run_;
  ArrayPrinter printer_;
  StatusLine* line_ = nullptr;
  Error printed_;
  Value unshown_ = Value::array();
};

// The records of the files handled are printed as each becomes final: a run cut short or with
// failed files still reports each job it paid for.
Error batch(const Invocation& run) {
  const std::string& dir = run.words[1];
  if (Error refused = refuseWildcard(dir)) return refused;
  std::unique_ptr<ledger::Ledger> ledger = openLedger(run);
  workflow::BatchOptions options;
  options.parallel = static_cast<int>(run.flags.parallel);
  options.maxCredits = run.flags.maxCredits;
  options.ledger = ledger.get();
  options.resendReviews = run.flags.resendReviews;
  options.recursive = run.flags.recursive;
  options.outputDir = run.flags.outputDir;
  options.update = run.flags.update;
  options.retryFailed = run.flags.retryFailed;
  options.checkPDF = !run.flags.noCheck;
  if (run.flags.dryRun) return plan(run, dir, options);
  BatchPrinter printer(run);
  StatusLine line(run.err, run.ctx.os().clock,
                  [&](std::chrono::seconds elapsed) { return printer.line(elapsed); });
  printer.attach(&line);
  options.listener = &printer;
  options.keepItems = false;
  workflow::BatchOutcome outcome = workflow::batchFix(run.ctx, run.config, dir, options);
  line.stop();
  if (outcome.error) {
    tellNotEntered(run, outcome.notEntered);
    return report(run, outcome.error);
  }
  if (Error err = printer.finish()) return Error(base::redact(err.message(), run.config.APIKey));
  // A person at a terminal reads what the array came to on one line.
  if (run.err.isTerminal()) {
    (void)run.err.write(forTerminal(batchSummary(printer.tally, printer.credits, line.elapsed())) +
                        "\n");
  }
  tellNotEntered(run, outcome.notEntered);
  Error ending = printer.tally.ending(outcome.interrupted);
  if (!ending) return {};
  // The records say what each file came to; the last line says whose key was refused.
  std::string failed = ending.message();
  if (printer.tally.keyRefusal) {
    failed = withKeyOrigin(Error(failed, printer.tally.keyRefusal.facts()), run.settings).message();
  }
  return Error(base::redact(failed, run.config.APIKey));
}

// The status of each job that `query` takes and that has not ended, read from the configured
// service up to `parallel` at a time (each reader on connections of its own) and entered in
// the ledger; the reads that failed, by job.
std::map<std::string, Error> refreshJobs(const Invocation& run, ledger::Ledger& ledger,
                                         ledger::JobQuery query) {
  query.unfinished = true;
  std::vector<std::string> pending;
  (void)ledger.eachJob(query, [&](const ledger::Job& job, const std::vector<std::string>&) {
    if (job.baseURL == run.config.BaseURL) pending.push_back(job.jobID);
    return true;
  });
  std::mutex mu;
  std::size_t next = 0;
  std::map<std::string, Error> failed;
  auto read = [&](const platform::Context& ctx) {
    for (;;) {
      std::string jobID;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next >= pending.size() || ctx.interrupted()) return;
        jobID = pending[next++];
      }
      Result<service::JobResponse> now = service::getJobStatus(ctx, run.config, jobID);
      // A status read but not kept would list the old one as if it were fresh.
      Error unkept = now ? ledger.recordStatus(run.config.BaseURL, *now) : now.error();
      std::lock_guard<std::mutex> lock(mu);
      if (unkept) failed[jobID] = unkept;
    }
  };
  const std::size_t readers =
      std::min<std::size_t>(static_cast<std::size_t>(run.flags.parallel), pending.size());
  if (readers <= 1) {
    read(run.ctx);
    return failed;
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers; ++i) {
    try {
      threads.emplace_back([&] {
        platform::Platform& shared = run.ctx.os();
        std::unique_ptr<platform::Http> own = shared.newHttp ? shared.newHttp() : nullptr;
        platform::Platform os{shared.files,  shared.env,
                              shared.clock,  own ? *own : shared.http,
                              shared.random, shared.interruption};
        read(platform::Context::background(os));
      });
    } catch (const std::system_error&) {
      break;  // the system gives no further thread: fewer readers do the same work
    }
  }
  if (threads.empty()) read(run.ctx);
  for (std::thread& thread : threads) thread.join();
  return failed;
}

// The UTC time a --since date names: "2027-01-31" (its midnight) or "2027-01-31T12:00:00Z".
Result<std::string> sinceTime(const std::string& since) {
  std::string time = since.size() == 10 ? since + "T00:00:00Z" : since;
  if (!ledger::parseLedgerTime(time)) {
    return Error("invalid value " + base::quoted(since) +
                 " for flag -since: use a date such as 2027-01-31");
  }
  return time;
}

// The ledger's jobs, newest first, printed as they are read; with --refresh those of the
// configured service that had not ended are read from the service first.
Error jobs(const Invocation& run) {
  ledger::JobQuery query;
  query.statuses = run.flags.statuses;
  query.limit = run.flags.limit;
  if (!run.flags.since.empty()) {
    Result<std::string> since = sinceTime(run.flags.since);
    if (!since) return since.error();
    query.since = *since;
  }
  if (run.flags.refresh) {
    if (Error invalid = base::validateConfig(run.config)) return invalid;
  }
  std::unique_ptr<ledger::Ledger> ledger = openLedger(run);
  std::map<std::string, Error> failed;
  if (ledger && run.flags.refresh) failed = refreshJobs(run, *ledger, query);
  ArrayPrinter printer(run.out, run.config);
  Error printed;
  Error read;
  if (ledger) {
    read =
        ledger->eachJob(query, [&](const ledger::Job& job, const std::vector<std::string>& paths) {
          Error refreshed;
          if (job.baseURL == run.config.BaseURL) {
            if (auto it = failed.find(job.jobID); it != failed.end()) refreshed = it->second;
          }
          printed = printer.add(front::jobRecord(job, paths, refreshed, run.config.APIKey));
          return !printed;
        });
  }
  if (printed) return printed;
  if (Error err = printer.finish()) return err;
  if (read) return Error(base::redact(read.message(), run.config.APIKey));
  return {};
}

// The record of an archive, read from the ledger and the files as they are; with --refresh
// the jobs of the configured service that had not ended are read again first.
Error reportCommand(const Invocation& run) {
  Result<ReportFormat> format = reportFormat(run.flags.format);
  if (!format) return format.error();
  if (run.flags.refresh) {
    if (Error invalid = base::validateConfig(run.config)) return invalid;
  }
  const std::string& dir = run.words[1];
  std::unique_ptr<ledger::Ledger> ledger = openLedger(run);
  if (ledger && run.flags.refresh) (void)refreshJobs(run, *ledger, {});
  report::Options options;
  options.recursive = run.flags.recursive;
  options.outputDir = run.flags.outputDir;
  const std::string when = ledger::ledgerTime(run.ctx.os().clock.wallNow());
  Error err = writeReport(run.out, run.config, *format, dir, when, [&](const auto& each) {
    return report::eachRow(run.ctx, run.config, dir, ledger.get(), options, each);
  });
  if (err) return Error(base::redact(err.message(), run.config.APIKey));
  return {};
}

Error status(const Invocation& run) {
  return report(run, service::toValue(service::getJobStatus(run.ctx, run.config, run.words[1])));
}

Error retry(const Invocation& run) {
  Result<std::unique_ptr<ledger::Ledger>> ledger = openLedgerToSend(run);
  if (!ledger) return report(run, ledger.error());
  ledger::Accepted retried;
  retried.retry = true;
  return report(run, service::toValue(service::retryJob(
                         run.ctx, run.config, run.words[1],
                         ledger::entering(ledger->get(), run.config.BaseURL, retried))));
}

Error download(const Invocation& run) {
  const std::string& jobID = run.words[1];
  const std::string& output = run.words[2];
  Result<Value> record =
      front::downloadFinishedJob(run.ctx, run.config, jobID, output, front::FrontEnd::kCommandLine);
  if (!record) return report(run, front::downloadError(jobID, record.error()));
  return report(run, record);
}

Error usage(const Invocation& run) {
  return report(run, service::toValue(service::getUsage(run.ctx, run.config)));
}

// The tool server's outcome is the command's own: it prints nothing else.
// A host stops the server by signal and expects it gone at once.
// The words after mcp-serve name the folders the tools may touch: the bundle passes its
// setting so.
Error serve(const Invocation& run) {
  platform::endAtOnceOnInterrupt();
  std::vector<std::string> folders;
  for (std::size_t i = 1; i < run.words.size(); ++i) {
    for (std::string& word : platform::directoryOperandWords(run.words[i])) {
      folders.push_back(std::move(word));
    }
  }
  return mcp::serveMCP(run.ctx, run.config, run.in, run.out, folders);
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
  removeAbandonedConfigCopies(run.ctx.os(), run.settings.file.path);
  if (Error printed = report(run, settingsRecord(run.settings, run.ctx.os().env))) return printed;
  return settingsProblem(run.settings, run.ctx.os().env);
}

constexpr std::array<Command, 15> kCommands = {{
    {"", "<file.pdf>", "fix one PDF: upload it, wait for its job, write the result beside it", true,
     true, Operands::kNone, "usage: tagmend FILE.pdf (one file; use tagmend batch DIR for several)",
     fix},
    {
        "submit",
        "<file.pdf>",
        "upload one PDF and print its job at once (reserves a credit)",
        true,
        true,
        Operands::kOne,
        "usage: tagmend submit FILE.pdf",
        submit,
    },
    {
        "batch",
        "<dir>",
        "fix every PDF directly inside a directory (--parallel N at once)",
        true,
        true,
        Operands::kOne,
        "usage: tagmend batch DIR",
        batch,
    },
    {"status", "<job_id>", "print a job as the service reports it", true, true, Operands::kOne,
     "usage: tagmend status JOB_ID", status},
    {
        "retry",
        "<job_id>",
        "send a failed or review job back into processing (reserves a credit)",
        true,
        true,
        Operands::kOne,
        "usage: tagmend retry JOB_ID",
        retry,
    },
    {"download", "<job_id> <output.pdf>", "write the PDF of a finished job to a new file", true,
     true, Operands::kTwo, "usage: tagmend download JOB_ID OUTPUT.pdf", download},
    // Reads local files alone: needs no key.
    {"check", "<path>...",
     "read PDFs or folders of them locally and print what they hold; sends nothing", true, false,
     Operands::kSome, "usage: tagmend check PATH...", checkFiles},
    // Reads the ledger alone, unless asked to refresh (which checks the configuration).
    {"jobs", "", "list the jobs of the ledger, newest first; --refresh reads them again", true,
     false, Operands::kAny, "", jobs},
    // Reads the ledger and the files alone: it sends nothing.
    {"report", "<dir>", "the record of a folder's PDFs: what became of each (--format csv, html)",
     true, false, Operands::kOne, "usage: tagmend report DIR", reportCommand},
    // Hosts may add words of their own to these.
    {"usage", "", "print the organization's credits and document limits", true, true,
     Operands::kAny, "", usage},
    {"login", "", "save your API key where tagmend reads it, asked for without showing it", true,
     false, Operands::kAny, "", loginCommand},
    {"config", "", "show where each setting comes from, and why the configuration file is ignored",
     true, false, Operands::kAny, "", config},
    {"mcp-serve", "", "serve the tools to an AI assistant on standard input and output", true, true,
     Operands::kAny, "", serve, /*forPeople=*/false},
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
    case Operands::kSome:
      if (words.size() < 2) return Error(std::string(command.usage));
      return {};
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
