#include "cli/run_cli.h"

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/setup.h"
#include "platform/process.h"

namespace cli {

base::Error runCLI(platform::Platform& os, const std::vector<std::string>& args,
                   platform::Reader& in, platform::Writer& out, platform::Writer& err) {
  SplitArgs split = splitArgs(args);
  ParseResult parsed = parseFlags(split.flags, err);
  if (parsed.outcome == ParseOutcome::kFailed) return parsed.error;
  std::vector<std::string> words = split.positional;
  // What people type for help needs no configuration: the help text and every flag's usage.
  if (parsed.outcome == ParseOutcome::kHelp ||
      (!words.empty() && (words[0] == "-h" || platform::isSystemHelpWord(words[0])))) {
    (void)out.write(helpText() + "\n" + usageText());
    return {};
  }
  if (parsed.outcome == ParseOutcome::kVersion) words = {"version"};

  Settings settings = loadSettings(os, parsed.flags.key, parsed.flags.apiURL);
  base::Config& config = settings.config;
  config.WaitTimeout = parsed.flags.waitTimeout;
  if (config.WaitTimeout <= platform::Duration(0) || config.WaitTimeout > base::kMaxWaitTimeout) {
    return base::Error(std::string("wait-timeout must be greater than zero and at most ") +
                       base::kMaxWaitTimeoutText);
  }

  const Command& command = commandFor(words);
  // A mistyped command word is refused before anything is sent, key or none.
  if (command.word.empty()) {
    if (std::optional<std::string_view> meant = meantCommand(os.files, words[0])) {
      return base::Error("unknown command " + base::quoted(words[0]) + "; did you mean " +
                         std::string(*meant) + "?");
    }
  }
  if (command.usesService) {
    // A key the configuration names but cannot take is the reason there is none.
    if (config.APIKey.empty() && !settings.keyProblem.empty()) {
      return base::Error(settings.keyProblem);
    }
    if (base::Error invalid = base::validateConfig(config)) return invalid;
    if (base::Error refused = checkOperands(command, words)) return refused;
  }
  // The ledger is never left out unsaid: a run that would use it hears once that it cannot.
  if (command.usesLedger) {
    if (base::Result<std::string> place = ledgerPlace(os, true); !place) {
      (void)err.write("tagmend: the ledger of paid jobs cannot be kept: " +
                      place.error().message() + "; this run goes on without it\n");
    }
  }
  platform::Context ctx = platform::Context::background(os);
  return command.run({ctx, config, parsed.flags, words, in, out, err, settings});
}

}  // namespace cli
