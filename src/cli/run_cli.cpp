#include "cli/run_cli.h"

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "platform/process.h"

namespace cli {
namespace {

// The arguments with the operands that may name folders (batch's and report's folder, every
// path of check) in the words they stand for (platform::directoryOperandWords): on Windows
// those that the argument rule joined to a folder ending in a backslash, flags among them,
// stand on their own again.
std::vector<std::string> withDirectoryWords(const std::vector<std::string>& args) {
  SplitArgs split = splitArgs(args);
  if (split.positional.size() < 2) return args;
  const std::string& command = split.positional[0];
  std::size_t last = 1;  // the last operand that may name a folder
  if (command == "check") {
    last = split.positional.size() - 1;
  } else if (command != "batch" && command != "report") {
    return args;
  }
  std::vector<std::string> spelled;
  std::size_t from = 0;  // the first argument not yet taken
  for (std::size_t i = 1; i <= last; ++i) {
    const std::size_t at = split.positionalAt[i];
    spelled.insert(spelled.end(), args.begin() + static_cast<std::ptrdiff_t>(from),
                   args.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::string& word : platform::directoryOperandWords(split.positional[i])) {
      spelled.push_back(std::move(word));
    }
    from = at + 1;
  }
  spelled.insert(spelled.end(), args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  return spelled;
}

}  // namespace

base::Error runCLI(platform::Platform& os, const std::vector<std::string>& args,
                   platform::Reader& in, platform::Writer& out, platform::Writer& err) {
  SplitArgs split = splitArgs(withDirectoryWords(args));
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

  const Command& command = commandFor(words);
  Settings settings = loadSettings(os, parsed.flags.key, parsed.flags.apiURL);
  // Said once a run, whatever the command: the settings a person expects are not the ones used.
  // The config command's own failure line says it.
  if (std::string ignored = untrustedFileLine(settings.file);
      !ignored.empty() && command.word != "config") {
    (void)err.write(ignored);
  }
  base::Config& config = settings.config;
  config.WaitTimeout = parsed.flags.waitTimeout;
  if (config.WaitTimeout <= platform::Duration(0) || config.WaitTimeout > base::kMaxWaitTimeout) {
    return base::Error(std::string("wait-timeout must be greater than zero and at most ") +
                       base::kMaxWaitTimeoutText);
  }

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
  }
  if (base::Error refused = checkOperands(command, words)) return refused;
  platform::Context ctx = platform::Context::background(os);
  return command.run({ctx, config, parsed.flags, words, in, out, err, settings});
}

}  // namespace cli
