#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/clock.h"
#include "platform/streams.h"

namespace cli {

// The command line split in two, both in command-line order.
struct SplitArgs {
  std::vector<std::string> flags;
  std::vector<std::string> positional;
  std::vector<std::size_t> positionalAt;  // where each positional word stands in the arguments
};

// Sends every argument of two or more characters that begins with "--" to the flag list,
// with the argument after an exact "--NAME" of a flag that takes a value ("--key",
// "--api-url", "--wait-timeout", "--parallel", "--max-credits", "--output-dir", "--format",
// "--status", "--since", "--limit"); the rest is positional.
SplitArgs splitArgs(const std::vector<std::string>& args);

// The files a batch works on at once: by default one after the other.
inline constexpr std::int64_t kDefaultParallel = 1;
inline constexpr std::int64_t kMaxParallel = 32;
// --max-credits when not given: no limit.
inline constexpr std::int64_t kNoCreditLimit = -1;

// The values of the flags.
struct Flags {
  std::string key;
  std::string apiURL;
  bool json = false;
  platform::Duration waitTimeout = base::kDefaultWaitTimeout;
  std::int64_t parallel = kDefaultParallel;  // batch: files in flight at once
  std::int64_t maxCredits = kNoCreditLimit;  // batch: submissions the run may have accepted
  bool dryRun = false;                       // batch: print the plan, send nothing
  bool resendReviews = false;         // fix and batch: send a file whose review artifact exists
  bool refresh = false;               // jobs: read each job's status from the service
  bool keyStdin = false;              // login: the key comes on standard input
  bool recursive = false;             // batch, check: every folder below too
  std::string outputDir;              // batch: the outputs go there
  bool update = false;                // batch: stale outputs are replaced
  bool retryFailed = false;           // batch: what failed before is sent again
  std::string format;                 // report: json, csv or html
  bool noCheck = false;               // fix, batch, submit: PDFs are sent without the local check
  std::vector<std::string> statuses;  // jobs: only jobs of these statuses
  std::string since;                  // jobs: only jobs sent since this date
  std::int64_t limit = -1;            // jobs: at most this many; -1: all
};

// What parsing the flag list ended in: --help (or --h) and --version end it at once.
enum class ParseOutcome { kParsed, kHelp, kVersion, kFailed };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kParsed;
  Flags flags;
  base::Error error;  // set when kFailed
};

// Parses the flag list. On failure writes the message, as forTerminal shows it, and the usage
// text to err.
ParseResult parseFlags(const std::vector<std::string>& flagList, platform::Writer& err);

// The usage text of the flag set, every line ending in a newline.
std::string usageText();

// The flags as the help text lists them: "--json --key KEY --api-url URL --wait-timeout 15m
// ...", each with the placeholder of its value.
std::string flagSynopsis();

// Reads a duration such as 15m, 1h30m, 1.5h, -90s or 0 into nanoseconds. Fails with
// "parse error" for anything else, a number without unit or a value beyond 64 bits.
base::Result<platform::Duration> parseDuration(std::string_view text);

}  // namespace cli
