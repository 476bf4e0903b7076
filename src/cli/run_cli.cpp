#include "cli/run_cli.h"

#include <functional>

#include "base/redact.h"
#include "base/version.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "mcp/server.h"
#include "service/download.h"
#include "service/jobs.h"
#include "service/submit.h"
#include "workflow/batch.h"
#include "workflow/fix.h"

namespace cli {
namespace {

const char kHelpText[] =
    "tagmend <file.pdf> | submit <file.pdf> | batch <dir> | status <job_id> | retry <job_id> | "
    "download <job_id> <output.pdf> | usage | mcp-serve | version\n"
    "Flags: --json --key KEY --api-url URL --wait-timeout 15m\n"
    "Standard PDF: at most 25 pages and 25 MB. Review results return the reserved credit.\n";

template <class Record>
base::Result<base::Value> asValue(base::Result<Record> r) {
  if (!r) return r.error();
  return service::toValue(*r);
}

// Runs the command named by the first positional word; its result goes to the output path.
base::Result<base::Value> runCommand(const platform::Context& ctx, const base::Config& config,
                                     const std::vector<std::string>& words) {
  const std::string& command = words[0];
  auto needsOperand = [&]() -> base::Error {
    if (words.size() < 2) return base::Error(command + " requires a file or job ID");
    return {};
  };
  if (command == "batch") {
    if (base::Error err = needsOperand()) return err;
    return workflow::batchFix(ctx, config, words[1]);
  }
  if (command == "submit") {
    if (base::Error err = needsOperand()) return err;
    return asValue(service::submitJob(ctx, config, words[1]));
  }
  if (command == "status") {
    if (base::Error err = needsOperand()) return err;
    return asValue(service::getJobStatus(ctx, config, words[1]));
  }
  if (command == "retry") {
    if (base::Error err = needsOperand()) return err;
    return asValue(service::retryJob(ctx, config, words[1]));
  }
  if (command == "usage") return asValue(service::getUsage(ctx, config));
  if (command == "download") {
    if (words.size() != 3) return base::Error("usage: tagmend download JOB_ID OUTPUT.pdf");
    return service::downloadCommand(ctx, config, words[1], words[2]);
  }
  return workflow::fixFile(ctx, config, command);
}

}  // namespace

base::Error runCLI(platform::Platform& os, const std::vector<std::string>& args,
                   platform::Reader& in, platform::Writer& out, platform::Writer& err) {
  SplitArgs split = splitArgs(args);
  ParseResult parsed = parseFlags(split.flags, err);
  if (parsed.outcome == ParseOutcome::kHelp) return {};
  if (parsed.outcome == ParseOutcome::kFailed) return parsed.error;

  base::Config config = loadConfig(os, parsed.flags.key, parsed.flags.apiURL);
  config.WaitTimeout = parsed.flags.waitTimeout;
  if (config.WaitTimeout <= platform::Duration(0) || config.WaitTimeout > base::kMaxWaitTimeout) {
    return base::Error("wait-timeout must be greater than zero and at most 3h");
  }

  const std::vector<std::string>& words = split.positional;
  if (words.empty() || words[0] == "help") {
    (void)out.write(kHelpText);
    return {};
  }
  if (words[0] == "version") {
    if (parsed.flags.json) return printJSON(out, base::sortedObject({{"version", base::kVersion}}));
    (void)out.write(std::string("tagmend ") + base::kVersion + "\n");
    return {};
  }
  if (base::Error invalid = base::validateConfig(config)) return invalid;

  platform::Context ctx = platform::Context::background(os);
  if (words[0] == "mcp-serve") return mcp::serveMCP(ctx, config, in, out);

  base::Result<base::Value> result = runCommand(ctx, config, words);
  // Every failure leaves through the same redaction, whichever step produced it.
  if (!result) return base::Error(base::redact(result.error().message(), config.APIKey));
  return printJSON(out, base::redactedValue(config, *result));
}

}  // namespace cli
