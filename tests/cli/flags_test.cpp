/*
 * Checks how command-line arguments become flag settings, through the steps a command line takes.
 * One group of tests separates flags, with their values, from positional words, and another turns
 * a flag list into settings or an outcome of failure, help or version. The rest pin the usage text
 * and the reading of durations, down to the limits of a signed 64-bit nanosecond count. Most tests
 * loop over a table of cases, and those that parse flags pass in a string writer to see exactly
 * what was printed. The tests share no state, so they can run in any order.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include "platform/streams.h"
#include "support/streams.h"

namespace {

using namespace std::chrono_literals;

TEST(SplitArgs, SeparatesFlagsFromWords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
  };
  // Only the double-dash form counts as a flag here, so "-key", "-" and "-h" stay positional. A
  // switch such as --json leaves the next word alone, which makes "false" positional, while --key
  // and --wait-timeout can take theirs. A bare "--" goes to the flag list too, and --json after it
  // is still split off as a flag. A missing value is no concern of the split: a lone --key passes
  // through, and parsing reports it.
  const Case cases[] = {
      {{"--key", "--json", "status", "J"}, {"--key", "--json"}, {"status", "J"}},
      {{"--json", "false"}, {"--json"}, {"false"}},
      {{"-key", "V", "-", "-h"}, {}, {"-key", "V", "-", "-h"}},
      {{"--wait-timeout=90m", "status", "J"}, {"--wait-timeout=90m"}, {"status", "J"}},
      {{"--", "--json", "version"}, {"--", "--json"}, {"version"}},
      {{"--key"}, {"--key"}, {}},
      {{"--api-url", "--json", "status"}, {"--api-url", "--json"}, {"status"}},
  };
  for (const Case& c : cases) {
    cli::SplitArgs split = cli::splitArgs(c.args);
    EXPECT_EQ(c.flags, split.flags);
    EXPECT_EQ(c.positional, split.positional);
  }
}

TEST(ParseFlags, ReadsValues) {
  testsupport::StringWriter err;
  // Both ways of giving a value are mixed, and --key appears twice so that the later k2 must
  // replace k1. 1h30m is 60 + 30 = 90 minutes.
  cli::ParseResult r = cli::parseFlags(
      {"--key", "k1", "--api-url=http://x", "--json=T", "--wait-timeout", "1h30m", "--key=k2"},
      err);
  ASSERT_EQ(cli::ParseOutcome::kParsed, r.outcome);
  EXPECT_EQ("k2", r.flags.key);
  EXPECT_EQ("http://x", r.flags.apiURL);
  EXPECT_TRUE(r.flags.json);
  EXPECT_EQ(90min, r.flags.waitTimeout);
  EXPECT_EQ("", err.text());

  // A bare "--" ends flag parsing: --verbose is not a defined flag and would fail without it. The
  // wait then keeps its 15-minute default.
  r = cli::parseFlags({"--", "--verbose"}, err);
  EXPECT_EQ(cli::ParseOutcome::kParsed, r.outcome);
  EXPECT_EQ(15min, r.flags.waitTimeout);
  // An empty value after "=" is still a value, unlike a --key with nothing after it, which fails.
  r = cli::parseFlags({"--key="}, err);
  EXPECT_EQ(cli::ParseOutcome::kParsed, r.outcome);
  EXPECT_EQ("", r.flags.key);
}

TEST(ParseFlags, ReportsFailuresWithUsage) {
  struct Case {
    std::vector<std::string> flags;
    const char* message;
  };
  // Messages name the flag with one dash although two were typed, and flag names are
  // case-sensitive. For counts, plain digits outside the range get the range message, as 0 and 33
  // do. A sign, letters, an empty value or a number of twenty digits is a parse error instead, so
  // -2 never reaches the range check.
  const Case cases[] = {
      {{"--verbose"}, "flag provided but not defined: -verbose"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--key"}, "flag needs an argument: -key"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"--wait-timeout", "15"}, "invalid value \"15\" for flag -wait-timeout: parse error"},
      {{"--wait-timeout=\t"}, "invalid value \"\\t\" for flag -wait-timeout: parse error"},
      {{"--Key=x"}, "flag provided but not defined: -Key"},
      {{"--parallel", "0"}, "invalid value \"0\" for flag -parallel: must be from 1 to 32"},
      {{"--parallel=33"}, "invalid value \"33\" for flag -parallel: must be from 1 to 32"},
      {{"--parallel", "eight"}, "invalid value \"eight\" for flag -parallel: parse error"},
      {{"--parallel=-2"}, "invalid value \"-2\" for flag -parallel: parse error"},
      {{"--parallel=+2"}, "invalid value \"+2\" for flag -parallel: parse error"},
      {{"--parallel="}, "invalid value \"\" for flag -parallel: parse error"},
      {{"--parallel", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -parallel: parse error"},
      {{"--max-credits=-1"}, "invalid value \"-1\" for flag -max-credits: parse error"},
      {{"--max-credits", "1000001"},
       "invalid value \"1000001\" for flag -max-credits: must be from 0 to 1000000"},
      {{"--parallel"}, "flag needs an argument: -parallel"},
      {{"--dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::StringWriter err;
    cli::ParseResult r = cli::parseFlags(c.flags, err);
    ASSERT_EQ(cli::ParseOutcome::kFailed, r.outcome);
    EXPECT_EQ(c.message, r.error.message());
    // The printed text is the message, a newline and the whole usage text, while the returned
    // error holds the message alone.
    EXPECT_EQ(std::string(c.message) + "\n" + cli::usageText(), err.text());
  }
}

TEST(ParseFlags, ReadsCountsAndSwitchesOfBatchAndJobs) {
  testsupport::StringWriter err;
  cli::ParseResult r = cli::parseFlags({}, err);
  EXPECT_EQ(1, r.flags.parallel);
  EXPECT_EQ(cli::kNoCreditLimit, r.flags.maxCredits);
  EXPECT_FALSE(r.flags.dryRun || r.flags.resendReviews || r.flags.refresh);
  // 32 is the highest count accepted, and 0 is a valid credit limit. The last --parallel wins over
  // the first, and its leading zero is accepted, giving 7.
  r = cli::parseFlags({"--parallel", "32", "--max-credits=0", "--dry-run", "--resend-reviews",
                       "--refresh", "--parallel=07"},
                      err);
  ASSERT_EQ(cli::ParseOutcome::kParsed, r.outcome) << r.error.message();
  EXPECT_EQ(7, r.flags.parallel);
  EXPECT_EQ(0, r.flags.maxCredits);
  EXPECT_TRUE(r.flags.dryRun && r.flags.resendReviews && r.flags.refresh);
  EXPECT_EQ("", err.text());
  // A count takes the next argument as its value, like the other flags with a value.
  cli::SplitArgs split = cli::splitArgs({"batch", "--parallel", "8", "dir", "--dry-run", "x"});
  EXPECT_EQ((std::vector<std::string>{"--parallel", "8", "--dry-run"}), split.flags);
  EXPECT_EQ((std::vector<std::string>{"batch", "dir", "x"}), split.positional);
}

// Help and the version end parsing at once, writing nothing: the command line answers them.
TEST(ParseFlags, HelpAndVersionEndParsing) {
  struct Case {
    const char* flag;
    cli::ParseOutcome outcome;
  };
  const Case cases[] = {{"--help", cli::ParseOutcome::kHelp},
                        {"--h", cli::ParseOutcome::kHelp},
                        {"--help=1", cli::ParseOutcome::kHelp},
                        {"--version", cli::ParseOutcome::kVersion}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    testsupport::StringWriter err;
    // --json comes first and must still take effect. The undefined --verbose comes last and would
    // turn the outcome into a failure if parsing went on past the tested flag.
    cli::ParseResult r = cli::parseFlags({"--json", c.flag, "--verbose"}, err);
    EXPECT_EQ(c.outcome, r.outcome);
    EXPECT_TRUE(r.flags.json);
    EXPECT_EQ("", err.text());
  }
}

// The failure tests compare against usageText() itself, so only this literal notices a changed
// wording. A new or renamed flag needs its entry here, in alphabetical place. The help and version
// flags are accepted by the parser but not listed.
TEST(UsageText, ListsFlagsInNameOrder) {
  EXPECT_EQ(
      "Usage of tagmend:\n"
      "  -api-url string\n"
      "    \tAPI base URL\n"
      "  -dry-run\n"
      "    \tbatch: print what would be done, send nothing\n"
      "  -format string\n"
      "    \treport: json, csv or html\n"
      "  -json\n"
      "    \tJSON output\n"
      "  -key string\n"
      "    \torganization API key (prefer TAGMEND_API_KEY)\n"
      "  -key-stdin\n"
      "    \tlogin: read the key from standard input\n"
      "  -limit int\n"
      "    \tjobs: at most this many jobs\n"
      "  -max-credits int\n"
      "    \tbatch: stop submitting once this many were accepted\n"
      "  -no-check\n"
      "    \tsend PDFs without reading them locally first\n"
      "  -output-dir string\n"
      "    \tbatch: write the outputs into this folder's tree\n"
      "  -parallel int\n"
      "    \tbatch: files in flight at once (default 1)\n"
      "  -recursive\n"
      "    \tbatch, check: every folder below the one given too\n"
      "  -refresh\n"
      "    \tjobs: read the status of the jobs not final from the service\n"
      "  -resend-reviews\n"
      "    \tsend files whose review artifact exists again\n"
      "  -retry-failed\n"
      "    \tbatch: send again what failed before\n"
      "  -since string\n"
      "    \tjobs: only jobs sent since this date (2027-01-31)\n"
      "  -status value\n"
      "    \tjobs: only jobs of this status (again for several)\n"
      "  -update\n"
      "    \tbatch: send changed sources again and replace their outputs\n"
      "  -wait-timeout duration\n"
      "    \tmaximum completion wait (default 15m0s)\n",
      cli::usageText());
}

TEST(ParseDuration, ReadsEveryForm) {
  struct Case {
    const char* text;
    std::int64_t nanos;
  };
  // Zero is the one number allowed without a unit. Both UTF-8 spellings of the micro sign are read
  // like "us". Fractions scale with their unit: 1.5h is 5400 seconds, or 5,400,000,000,000
  // nanoseconds. The last entries reach both ends of the range; the lowest value has a magnitude
  // one greater than the highest, so it cannot be read as a positive 64-bit count and then
  // negated.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"15m", 900'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"90s", 90'000'000'000},
      {"-5m", -300'000'000'000},
      {"+2s", 2'000'000'000},
      {"1ns", 1},
      {"3us", 3'000},
      {"3\xC2\xB5s", 3'000},
      {"3\xCE\xBCs", 3'000},
      {"250ms", 250'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"2562047h47m16.854775807s", 9'223'372'036'854'775'807},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<platform::Duration> d = cli::parseDuration(c.text);
    ASSERT_TRUE(d);
    EXPECT_EQ(c.nanos, d->count());
  }
}

TEST(ParseDuration, RefusesMalformedAndOverflowing) {
  // Spaces, doubled signs, exponents, hex and a unit without digits are refused. The overflow
  // cases begin one nanosecond past the maximum: 9223372036854775808ns fails here, though the same
  // digits with a minus sign are valid.
  for (const char* bad :
       {"", "15", "900", "m", ".m", "1x", "1.5", "1 m", "--1s", "1h 2m", "2562047h47m16.854775808s",
        "9223372036854775808ns", "9999999999999999999h", "99999999999999999999ns", "1e3s", "0x10s",
        "\xC2\xB5s"}) {
    SCOPED_TRACE(bad);
    base::Result<platform::Duration> d = cli::parseDuration(bad);
    ASSERT_FALSE(d);
    EXPECT_EQ("parse error", d.error().message());
  }
}

}  // namespace
