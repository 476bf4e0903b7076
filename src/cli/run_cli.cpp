#include "cli/run_cli.h"

#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"

namespace cli {

base::Error runCLI(platform::Platform& os, const std::vector<std::string>& args,
                   platform::Reader& in, platform::Writer& out, platform::Writer& err) {
  SplitArgs split = splitArgs(args);
  ParseResult parsed = parseFlags(split.flags, err);
  if (parsed.outcome == ParseOutcome::kHelp) return {};
  if (parsed.outcome == ParseOutcome::kFailed) return parsed.error;

  base::Config config = loadConfig(os, parsed.flags.key, parsed.flags.apiURL);
  config.WaitTimeout = parsed.flags.waitTimeout;
  if (config.WaitTimeout <= platform::Duration(0) || config.WaitTimeout > base::kMaxWaitTimeout) {
    return base::Error(std::string("wait-timeout must be greater than zero and at most ") +
                       base::kMaxWaitTimeoutText);
  }

  const std::vector<std::string>& words = split.positional;
  const Command& command = commandFor(words);
  if (command.usesService) {
    if (base::Error invalid = base::validateConfig(config)) return invalid;
    if (base::Error refused = checkOperands(command, words)) return refused;
  }
  platform::Context ctx = platform::Context::background(os);
  return command.run({ctx, config, parsed.flags, words, in, out, err});
}

}  // namespace cli
