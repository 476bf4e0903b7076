#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "platform/context.h"
#include "platform/streams.h"

namespace cli {

// What a command runs with.
struct Invocation {
  const platform::Context& ctx;
  const base::Config& config;  // validated, unless the command runs without the service
  const Flags& flags;
  const std::vector<std::string>& words;  // the command word and its operands
  platform::Reader& in;
  platform::Writer& out;
  platform::Writer& err;     // for a person at a terminal: the status of a long run
  const Settings& settings;  // where the configuration came from
};

// How many operands a command takes. A wrong number is refused with the row's usage line,
// but a missing single operand reads "%s requires a file or job ID" with the command word.
enum class Operands {
  kAny,   // further words are ignored
  kNone,  // the fix command, whose first word is its file: no further word
  kOne,   // exactly one
  kTwo,   // exactly two
  kSome,  // one or more
};

// One command: the table row that the command line dispatches through.
struct Command {
  std::string_view word;      // the first word, compared exactly; empty for the fix command
  std::string_view synopsis;  // its operands as the help text names them
  std::string_view summary;   // what it does, on its line of the help text
  bool inSynopsis;            // listed on the help text's first line
  bool usesService;           // needs a validated configuration before it runs
  Operands operands;
  std::string_view usage;  // the refusal of a wrong number of operands
  base::Error (*run)(const Invocation&);
  bool forPeople = true;  // a person reads what it writes; a program (the tool server's client)
                          // does not
};

// Every command, in the order of the help text. The fix command, taken for any first word
// that is no other command's, comes first. The program itself goes through commandFor only;
// the table is open so that the tests can hold every row to the rule of commandFor.
std::span<const Command> commands();

// The command for the positional words: help for none, the fix command for a first word that
// names no command.
const Command& commandFor(const std::vector<std::string>& words);

// Whether the command that these arguments run writes for a person, who may need the window
// of a run started from Explorer to stay open.
bool runsForPeople(const std::vector<std::string>& args);

// The refusal of the command's operand rule for these words, or none.
base::Error checkOperands(const Command& command, const std::vector<std::string>& words);

// The text of `tagmend help`, every line ending in a newline: the synopsis of the commands,
// the flags, the document limits, then each command on a line of its own with its summary.
std::string helpText();

// The command word that a first word which names neither a command nor anything on the disk
// most likely stands for: the closest within two edits (a letter added, dropped, changed, or
// two neighbours swapped), letter case aside. Nothing for a word with a dot or a path
// separator, which is a file name.
std::optional<std::string_view> meantCommand(platform::Files& files, const std::string& word);

}  // namespace cli
