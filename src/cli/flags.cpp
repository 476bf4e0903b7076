/*
 * Turns command-line words into a Flags value, with one table of flag specs behind the splitting,
 * the parsing, the usage text and the synopsis. splitArgs comes first and consults the table to
 * keep a value next to its flag. parseFlags then walks that flag list, looks each name up in the
 * same table, converts the value by the flag's kind and stores it through the member pointer in
 * the table row. Both must agree on which flags take the next word, or a value would end up among
 * the positional words.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/strings.h"
#include "cli/terminal.h"

namespace cli {
namespace {

constexpr const char* kParseError = "parse error";

// The kind decides which member pointer of a FlagSpec parseFlags writes through, and whether the
// flag takes the next word as its value: all but kSwitch do.
enum class FlagKind { kSwitch, kText, kDuration, kCount, kList };

// The most credits --max-credits takes.
constexpr std::int64_t kMaxCreditLimit = 1000000;

// One flag: its name without dashes, kind, usage help, how the help text shows its value, and
// where its value goes.
struct FlagSpec {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  std::string_view placeholder;   // in the help text; empty for a switch
  std::string_view defaultShown;  // in the usage text; empty when not shown
  // Each row sets just one of these member pointers, the one that fits its kind, and parseFlags
  // uses it without a null check. Rows are filled by position, so reordering the fields would
  // shift their values.
  bool Flags::*onOff = nullptr;
  std::string Flags::*text = nullptr;
  platform::Duration Flags::*duration = nullptr;
  std::int64_t Flags::*count = nullptr;
  // Both bounds are inclusive: with 1 and 32, "--parallel 32" passes and 33 fails. A count row
  // that left them out would accept only 0.
  std::int64_t least = 0;  // a count's bounds
  std::int64_t most = 0;
  std::vector<std::string> Flags::*list = nullptr;  // each value given, in order
};

// Must stand above kFlags: the table keeps only a view of this string, and objects in one source
// file are initialized from top to bottom.
const std::string kKeyHelp =
    std::string("organization API key (prefer ") + base::kAPIKeyVariable + ")";

// In the order of the help text; the usage text lists them by name.
const FlagSpec kFlags[] = {
    {"json", FlagKind::kSwitch, "JSON output", "", "", &Flags::json},
    {"key", FlagKind::kText, kKeyHelp, "KEY", "", nullptr, &Flags::key},
    {"api-url", FlagKind::kText, "API base URL", "URL", "", nullptr, &Flags::apiURL},
    {"wait-timeout", FlagKind::kDuration, "maximum completion wait", base::kDefaultWaitTimeoutText,
     base::kDefaultWaitTimeoutUsage, nullptr, nullptr, &Flags::waitTimeout},
    {"parallel", FlagKind::kCount, "batch: files in flight at once", "N", "1", nullptr, nullptr,
     nullptr, &Flags::parallel, 1, kMaxParallel},
    {"max-credits", FlagKind::kCount, "batch: stop submitting once this many were accepted", "N",
     "", nullptr, nullptr, nullptr, &Flags::maxCredits, 0, kMaxCreditLimit},
    {"dry-run", FlagKind::kSwitch, "batch: print what would be done, send nothing", "", "",
     &Flags::dryRun},
    {"resend-reviews", FlagKind::kSwitch, "send files whose review artifact exists again", "", "",
     &Flags::resendReviews},
    {"refresh", FlagKind::kSwitch, "jobs: read the status of the jobs not final from the service",
     "", "", &Flags::refresh},
    {"key-stdin", FlagKind::kSwitch, "login: read the key from standard input", "", "",
     &Flags::keyStdin},
    {"recursive", FlagKind::kSwitch, "batch, check: every folder below the one given too", "", "",
     &Flags::recursive},
    {"output-dir", FlagKind::kText, "batch: write the outputs into this folder's tree", "DIR", "",
     nullptr, &Flags::outputDir},
    {"update", FlagKind::kSwitch, "batch: send changed sources again and replace their outputs", "",
     "", &Flags::update},
    {"retry-failed", FlagKind::kSwitch, "batch: send again what failed before", "", "",
     &Flags::retryFailed},
    {"format", FlagKind::kText, "report: json, csv or html", "F", "", nullptr, &Flags::format},
    {"no-check", FlagKind::kSwitch, "send PDFs without reading them locally first", "", "",
     &Flags::noCheck},
    {"status", FlagKind::kList, "jobs: only jobs of this status (again for several)", "S", "",
     nullptr, nullptr, nullptr, nullptr, 0, 0, &Flags::statuses},
    {"since", FlagKind::kText, "jobs: only jobs sent since this date (2027-01-31)", "DATE", "",
     nullptr, &Flags::since},
    {"limit", FlagKind::kCount, "jobs: at most this many jobs", "N", "", nullptr, nullptr, nullptr,
     &Flags::limit, 0, std::numeric_limits<std::int64_t>::max()},
};

// Matches the whole name, case included. Null means the table has no such flag, which is how
// parseFlags gets to "help", "h" and "version".
const FlagSpec* findFlag(std::string_view name) {
  for (const FlagSpec& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// False for "--key=K", since the name looked up is then "key=K"; such a word carries its value
// itself and must not swallow the next one.
bool takesValue(std::string_view arg) {
  if (arg.substr(0, 2) != "--") return false;
  const FlagSpec* flag = findFlag(arg.substr(2));
  return flag != nullptr && flag->kind != FlagKind::kSwitch;
}

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t unitScale(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign and the Greek letter mu look alike but are different characters, so both UTF-8
  // spellings are accepted.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  // The ULL makes the product 64-bit; 60 billion would overflow a 32-bit int.
  if (unit == "m") return 60ULL * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Only these spellings count, so "yes", "tRuE" and the empty value of "--json=" are errors.
base::Result<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return base::Error(kParseError);
}

// A decimal count without sign or blanks.
base::Result<std::int64_t> parseCount(std::string_view v) {
  // At most 18 digits, leading zeros included, keeps n below 10^18, so the loop below cannot
  // overflow a signed 64-bit value.
  if (v.empty() || v.size() > 18) return base::Error(kParseError);
  std::int64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return base::Error(kParseError);
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

SplitArgs splitArgs(const std::vector<std::string>& args) {
  SplitArgs split;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
      split.flags.push_back(arg);
      // The next word is taken whatever it looks like: "--key --json" makes "--json" the key. With
      // no word left the flag goes alone, and parseFlags reports the missing argument.
      if (takesValue(arg) && i + 1 < args.size()) split.flags.push_back(args[++i]);
    } else {
      split.positional.push_back(arg);
      split.positionalAt.push_back(i);
    }
  }
  return split;
}

// Adds up number-and-unit groups, each turn of the loop cutting one off the front. "1h30m" gives
// 3600 s and then 1800 s, in all 5400000000000 ns.
base::Result<platform::Duration> parseDuration(std::string_view s) {
  const base::Error bad(kParseError);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "+0" and "-0" get here too, as the sign is
  // already gone.
  if (s == "0") return platform::Duration(0);
  if (s.empty()) return bad;
  // Accumulated in unsigned 64 bits; the bound of a signed value is checked at the end.
  std::uint64_t total = 0;
  // 2^63 is the magnitude of the lowest signed 64-bit value, one more than the highest positive
  // one.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    bool wholeOverflow = false;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so whole cannot wrap. After an overflow the remaining digits
      // are still skipped, and the group is refused below.
      if (wholeOverflow || whole > kLimit / 10) {
        wholeOverflow = true;
        continue;
      }
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kLimit) wholeOverflow = true;
    }
    bool hadWhole = i > 0;
    std::uint64_t frac = 0;
    std::uint64_t fracScale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        hadFrac = true;
        // Keeps the first 18 fraction digits and skips the rest, so that neither frac nor
        // fracScale overflows.
        if (fracScale <= std::numeric_limits<std::uint64_t>::max() / 100) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          fracScale *= 10;
        }
      }
    }
    // One side of the point is enough: ".5s" and "5.s" are read, "." and a bare unit such as "s"
    // are not.
    if (!hadWhole && !hadFrac) return bad;
    if (wholeOverflow) return bad;
    // The unit runs up to the next digit or point, so in "1h30m" it stops before the 3. For "15"
    // it is empty, which unitScale answers with 0.
    std::size_t unitStart = i;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    std::uint64_t scale = unitScale(s.substr(unitStart, i - unitStart));
    if (scale == 0) return bad;
    // Dividing the limit avoids a product that could wrap; scale is known not to be 0 here.
    if (whole > kLimit / scale) return bad;
    std::uint64_t value = whole * scale;
    if (frac > 0) {
      // For "1.5h", frac is 5 and fracScale 10, so the part is 5 * 3600000000000 / 10 =
      // 1800000000000 ns. The cast drops what is less than a nanosecond.
      long double part = static_cast<long double>(frac) * static_cast<long double>(scale) /
                         static_cast<long double>(fracScale);
      value += static_cast<std::uint64_t>(part);
      if (value > kLimit) return bad;
    }
    total += value;
    if (total > kLimit) return bad;
    s.remove_prefix(i);
  }
  // Only a negative duration may reach 2^63 itself. That case is returned as the minimum directly,
  // because its positive counterpart does not fit the signed type and could not be negated.
  if (!negative && total > kLimit - 1) return bad;
  std::int64_t signedTotal = negative ? (total == kLimit ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(total))
                                      : static_cast<std::int64_t>(total);
  return platform::Duration(signedTotal);
}

std::string usageText() {
  std::vector<const FlagSpec*> byName;
  for (const FlagSpec& flag : kFlags) byName.push_back(&flag);
  // Sorts pointers, so kFlags keeps the order that flagSynopsis prints.
  std::sort(byName.begin(), byName.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  std::string text = "Usage of tagmend:\n";
  for (const FlagSpec* flag : byName) {
    text += "  -";
    text += flag->name;
    if (flag->kind == FlagKind::kText) text += " string";
    if (flag->kind == FlagKind::kDuration) text += " duration";
    if (flag->kind == FlagKind::kCount) text += " int";
    if (flag->kind == FlagKind::kList) text += " value";
    text += "\n    \t";
    text += flag->help;
    if (!flag->defaultShown.empty()) {
      text += " (default ";
      text += flag->defaultShown;
      text += ")";
    }
    text += "\n";
  }
  return text;
}

std::string flagSynopsis() {
  std::string text;
  for (const FlagSpec& flag : kFlags) {
    if (!text.empty()) text += ' ';
    text += "--";
    text += flag.name;
    if (!flag.placeholder.empty()) {
      text += ' ';
      text += flag.placeholder;
    }
  }
  return text;
}

// Entries are handled in order and the first failure, help or version ends the loop, so "--help"
// after a bad flag is not reached. Values stored before that stay in the result. A repeated flag
// overwrites its earlier value, except that a list flag collects them all.
ParseResult parseFlags(const std::vector<std::string>& list, platform::Writer& err) {
  ParseResult result;
  auto fail = [&](std::string message) {
    // The message quotes the command line, which may hold anything.
    (void)err.write(forTerminal(message) + "\n" + usageText());
    result.outcome = ParseOutcome::kFailed;
    result.error = base::Error(std::move(message));
    return result;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    // A bare "--" ends parsing without an error, and the entries after it are not read.
    if (entry == "--") break;
    // Relies on splitArgs: an entry that is not a flag's value has at least two characters, "--"
    // in front.
    std::string name = entry.substr(2);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + entry);
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "--key=a=b" gives the value "a=b". "--key=" gives an empty value
    // that still counts as given.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = ParseOutcome::kHelp;
        return result;
      }
      if (name == "version") {
        result.outcome = ParseOutcome::kVersion;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->kind == FlagKind::kSwitch) {
      // A switch never takes the next word; turning it off needs "--json=false".
      if (!hasValue) {
        result.flags.*flag->onOff = true;
        continue;
      }
      base::Result<bool> b = parseBool(value);
      if (!b) {
        return fail("invalid boolean value " + base::quoted(value) + " for -" + name + ": " +
                    kParseError);
      }
      result.flags.*flag->onOff = *b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= list.size()) return fail("flag needs an argument: -" + name);
      value = list[++i];
    }
    if (flag->kind == FlagKind::kText) {
      result.flags.*flag->text = value;
      continue;
    }
    if (flag->kind == FlagKind::kList) {
      (result.flags.*flag->list).push_back(value);
      continue;
    }
    if (flag->kind == FlagKind::kCount) {
      base::Result<std::int64_t> n = parseCount(value);
      if (!n) {
        return fail("invalid value " + base::quoted(value) + " for flag -" + name + ": " +
                    kParseError);
      }
      // Checked apart from the parse so that the message can name the allowed range.
      if (*n < flag->least || *n > flag->most) {
        return fail("invalid value " + base::quoted(value) + " for flag -" + name +
                    ": must be from " + std::to_string(flag->least) + " to " +
                    std::to_string(flag->most));
      }
      result.flags.*flag->count = *n;
      continue;
    }
    // Only kDuration is left here. A new kind needs its own branch above, or its value would be
    // read as a duration.
    base::Result<platform::Duration> d = parseDuration(value);
    if (!d) {
      return fail("invalid value " + base::quoted(value) + " for flag -" + name + ": " +
                  kParseError);
    }
    result.flags.*flag->duration = *d;
  }
  return result;
}

}  // namespace cli
