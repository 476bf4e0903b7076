#include "cli/run_cli.h"

#include <gtest/gtest.h>

#include "cli/flags.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/streams.h"

namespace {

using testsupport::OfflinePlatform;

const char kHelp[] =
    "tagmend <file.pdf> | submit <file.pdf> | batch <dir> | status <job_id> | retry <job_id> | "
    "download <job_id> <output.pdf> | jobs | usage | mcp-serve | version\n"
    "Flags: --json --key KEY --api-url URL --wait-timeout 15m --parallel N --max-credits N "
    "--dry-run --resend-reviews --refresh\n"
    "Standard PDF: at most 25 pages and 25 MB. Review results return the reserved credit.\n";

struct CliRun {
  std::string error;  // the failure's message, empty on success
  std::string out;
  std::string err;
};

class RunCLI : public ::testing::Test {
 protected:
  CliRun run(std::vector<std::string> args) {
    testsupport::StringReader in("");
    testsupport::StringWriter out, err;
    base::Error e = cli::runCLI(p.os, args, in, out, err);
    return {e.message(), out.text(), err.text()};
  }
  OfflinePlatform p;
};

TEST_F(RunCLI, HelpAndVersionNeedNoKey) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{}, kHelp},
      {{"--json"}, kHelp},
      {{"help", "more"}, kHelp},
      {{"version", "more"}, "tagmend 0.2.0\n"},
      {{"--json", "version"}, "{\n  \"version\": \"0.2.0\"\n}\n"},
      {{"--json=false", "version"}, "tagmend 0.2.0\n"},
      {{"--", "--json", "version"}, "tagmend 0.2.0\n"},
      {{"--api-url", "ftp://x", "version"}, "tagmend 0.2.0\n"},
      {{"--wait-timeout", "3h", "help"}, kHelp},
  };
  for (const Case& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
  EXPECT_TRUE(p.http.sent().empty());
}

TEST_F(RunCLI, HelpFlagWritesUsageAndReadsNoConfiguration) {
  CliRun r = run({"--help", "status", "J"});
  EXPECT_EQ("", r.error);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(cli::usageText(), r.err);
}

TEST_F(RunCLI, RefusesBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const char* kKey = "set TAGMEND_API_KEY to your organization API key";
  const char* kTimeout = "wait-timeout must be greater than zero and at most 3h";
  const Case cases[] = {
      {{"--wait-timeout", "0", "help"}, kTimeout},
      {{"--wait-timeout", "-5m", "version"}, kTimeout},
      {{"--wait-timeout=3h0m1s", "help"}, kTimeout},
      {{"--wait-timeout=181m"}, kTimeout},
      {{"status", "J"}, kKey},
      {{"-h"}, kKey},
      {{"--key", "k", "status"}, "status requires a file or job ID"},
      {{"--key", "k", "batch"}, "batch requires a file or job ID"},
      {{"--key", "k", "submit"}, "submit requires a file or job ID"},
      {{"--key", "k", "retry"}, "retry requires a file or job ID"},
      {{"--key", "k", "download", "J"}, "usage: tagmend download JOB_ID OUTPUT.pdf"},
      {{"--key", "k", "download", "J", "o.pdf", "x"}, "usage: tagmend download JOB_ID OUTPUT.pdf"},
      {{"--key", "k", "--api-url", "--json", "status", "J"},
       "API URL must be an HTTPS base URL without credentials, query or fragment"},
      {{"--key", "k", "--api-url", "http://example.com", "usage"},
       "API URL must use HTTPS (HTTP is allowed only for local testing)"},
      {{"--key", "k", "status", "a/b"}, "invalid job ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CliRun r = run(c.args);
    EXPECT_EQ(c.error, r.error);
    EXPECT_EQ("", r.out);
  }
  EXPECT_TRUE(p.http.sent().empty());
}

TEST_F(RunCLI, FlagErrorsComeWithUsage) {
  CliRun r = run({"--key"});
  EXPECT_EQ("flag needs an argument: -key", r.error);
  EXPECT_EQ("flag needs an argument: -key\n" + cli::usageText(), r.err);
}

TEST_F(RunCLI, FailuresHaveTheKeyRedacted) {
  CliRun r = run({"--key", "sk-secret", "/nonexistent-dir/sk-secret.pdf"});
  EXPECT_EQ(std::string::npos, r.error.find("sk-secret"));
  EXPECT_NE(std::string::npos, r.error.find("/nonexistent-dir/[REDACTED]_fixed.pdf"));
}

TEST_F(RunCLI, UnreachableServiceIsOneFailure) {
  CliRun r = run({"--key", "sk-secret", "--api-url", "http://127.0.0.1:9/api", "status", "J"});
  EXPECT_NE(std::string::npos, r.error.find("connection refused"));
  ASSERT_EQ(1u, p.http.sent().size());
  EXPECT_EQ("http://127.0.0.1:9/api/jobs/J", p.http.sent()[0].url);
  EXPECT_EQ("", r.out);
}

// The built program: exact bytes on both streams and the exit status.
TEST(TagmendProgram, WritesExactBytes) {
  testsupport::RunResult r = testsupport::runTagmend({});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(kHelp, r.out);
  EXPECT_EQ("", r.err);

  r = testsupport::runTagmend({"--json", "version"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("{\n  \"version\": \"0.2.0\"\n}\n", r.out);

  r = testsupport::runTagmend({"--h"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(cli::usageText(), r.err);

  r = testsupport::runTagmend({"--wait-timeout", "15", "help"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  const std::string message = "invalid value \"15\" for flag -wait-timeout: parse error";
  EXPECT_EQ(message + "\n" + cli::usageText() + "tagmend: " + message + "\n", r.err);

  r = testsupport::runTagmend({"status", "J"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: set TAGMEND_API_KEY to your organization API key\n", r.err);
}

TEST(TagmendProgram, ReadsKeyFromHomeFileAndEnvironment) {
  testsupport::TempDir home;
  home.write(".tagmend.yaml", "api_key: file-key\nbase_url: http://example.com\n");
  testsupport::RunResult r = testsupport::runTagmend({"usage"}, {}, "", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: API URL must use HTTPS (HTTP is allowed only for local testing)\n", r.err);

  r = testsupport::runTagmend({"status", "a?b"}, {{"TAGMEND_API_URL", "https://x"}}, "",
                              home.path());
  EXPECT_EQ("tagmend: invalid job ID\n", r.err);
}

TEST_F(RunCLI, RefusesAHugeFlagValueOnce) {
  std::string huge(1 << 20, 'k');
  CliRun r = run({"--key", huge, "--wait-timeout", huge, "x"});
  EXPECT_EQ("invalid value \"" + huge + "\" for flag -wait-timeout: parse error", r.error);
}

TEST(TagmendProgram, SurvivesHostileArguments) {
  std::string huge(100 * 1024, 'k');  // near the system's limit for one argument
  testsupport::RunResult r = testsupport::runTagmend({"--key", huge, "--wait-timeout", huge, "x"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("tagmend: invalid value \"kkk"));

  r = testsupport::runTagmend({"--key=\xff\xfe", "\xff\xfe.pdf"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(0u, r.out.size());
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n'));
}

}  // namespace
