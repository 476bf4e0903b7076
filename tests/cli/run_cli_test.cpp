#include "cli/run_cli.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "cli/flags.h"
#include "support/fake_service.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/streams.h"

namespace {

using testsupport::OfflinePlatform;

const char kHelp[] =
    "tagmend <file.pdf> | submit <file.pdf> | batch <dir> | status <job_id> | retry <job_id> | "
    "download <job_id> <output.pdf> | check <path>... | jobs | report <dir> | usage | login | "
    "config | mcp-serve | version\n"
    "Flags: --json --key KEY --api-url URL --wait-timeout 15m --parallel N --max-credits N "
    "--dry-run --resend-reviews --refresh --key-stdin --recursive --output-dir DIR --update "
    "--retry-failed --format F --no-check --status S --since DATE --limit N\n"
    "Standard PDF: at most 25 pages and 25 MB. Review results return the reserved credit.\n"
    "\n"
    "Commands:\n"
    "  tagmend <file.pdf>                      fix one PDF: upload it, wait for its job, write the "
    "result beside it\n"
    "  tagmend submit <file.pdf>               upload one PDF and print its job at once (reserves "
    "a credit)\n"
    "  tagmend batch <dir>                     fix every PDF directly inside a directory "
    "(--parallel N at once)\n"
    "  tagmend status <job_id>                 print a job as the service reports it\n"
    "  tagmend retry <job_id>                  send a failed or review job back into processing "
    "(reserves a credit)\n"
    "  tagmend download <job_id> <output.pdf>  write the PDF of a finished job to a new file\n"
    "  tagmend check <path>...                 read PDFs or folders of them locally and print "
    "what they hold; sends nothing\n"
    "  tagmend jobs                            list the jobs of the ledger, newest first; "
    "--refresh reads them again\n"
    "  tagmend report <dir>                    the record of a folder's PDFs: what became of each "
    "(--format csv, html)\n"
    "  tagmend usage                           print the organization's credits and document "
    "limits\n"
    "  tagmend login                           save your API key where tagmend reads it, asked "
    "for without showing it\n"
    "  tagmend config                          show where each setting comes from, and why the "
    "configuration file is ignored\n"
    "  tagmend mcp-serve                       serve the tools to an AI assistant on standard "
    "input and output\n"
    "  tagmend version                         print the version\n"
    "  tagmend help                            print this help; tagmend --help adds the flags\n";

// The returned failure and the error stream are kept apart because a flag error shows up in both:
// as the message in error, and with the usage text in err.
struct CliRun {
  std::string error;  // the failure's message, empty on success
  std::string out;
  std::string err;
};

// Each test gets its own fixture, but the runs inside one test share it. Requests therefore add up
// over a loop, and one check of sent() after the loop covers all its cases.
class RunCLI : public ::testing::Test {
 protected:
  // The arguments leave out the program's name. Standard input is empty and the output streams are
  // new for each call, so output of one run can't leak into the next; the platform is what carries
  // over.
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
  // Words after help or version are ignored, and --json leaves the help text as it is. After "--"
  // the word --json no longer switches the output to JSON, though version is still found. The ftp
  // URL passes because these answers don't use it, and 3h passes because it is exactly the upper
  // limit.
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

// What people type for help or the version: the help text with every flag's usage, or the
// version line, on standard output, with no configuration read and nothing sent.
TEST_F(RunCLI, AnswersWhatPeopleTypeForHelpAndTheVersion) {
  // kHelp already ends in a line feed, so the extra one makes an empty line between the commands
  // and the flags.
  const std::string help = std::string(kHelp) + "\n" + cli::usageText();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The flag forms win over a command that follows: with --help, "status J" reads no job. They
  // also come before the check of the wait limit, so a limit of 0 passes here, while the plain
  // word help with the same limit is refused in RefusesBeforeAnyRequest.
  const Case cases[] = {
      {{"--help"}, help},
      {{"--h"}, help},
      {{"-h"}, help},
      {{"--help", "status", "J"}, help},
      {{"--wait-timeout", "0", "--help"}, help},
      {{"--version"}, "tagmend 0.2.0\n"},
      {{"--json", "--version"}, "{\n  \"version\": \"0.2.0\"\n}\n"},
      {{"--version", "status", "J"}, "tagmend 0.2.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliRun r = run(c.args);
    EXPECT_EQ("", r.error);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("", r.err);
  }
  // The help text reads no configuration: not even a bad wait limit counts.
  p.env.set("HOME", "/nonexistent");
  EXPECT_EQ(help, run({"-h", "--wait-timeout=0"}).out);
  EXPECT_TRUE(p.http.sent().empty());
}

// A first word a letter or two away from a command word is refused before anything is sent,
// with or without a key; any other word is still a PDF path.
TEST_F(RunCLI, NamesTheCommandAMistypedWordStandsFor) {
  struct Case {
    const char* word;
    const char* meant;  // nullptr: taken as a PDF path
  };
  const Case cases[] = {
      {"statsu", "status"},       {"stauts", "status"},      {"Status", "status"},
      {"sumbit", "submit"},       {"submt", "submit"},       {"bacth", "batch"},
      {"rety", "retry"},          {"retyr", "retry"},        {"donwload", "download"},
      {"downlaod", "download"},   {"usgae", "usage"},        {"logn", "login"},
      {"loign", "login"},         {"confg", "config"},       {"cofnig", "config"},
      {"mcp-sever", "mcp-serve"}, {"mcpserve", "mcp-serve"}, {"verison", "version"},
      {"hlep", "help"},           {"HELP", "help"},          {"-help", "help"},
      {"reprot", "report"},       {"statsu.pdf", nullptr},   {"./statsu", nullptr},
      {"scans", nullptr},         {"xyz", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    for (const std::vector<std::string>& key :
         {std::vector<std::string>{}, std::vector<std::string>{"--key", "k"}}) {
      std::vector<std::string> args = key;
      args.push_back(c.word);
      CliRun r = run(args);
      if (c.meant != nullptr) {
        EXPECT_EQ(std::string("unknown command \"") + c.word + "\"; did you mean " + c.meant + "?",
                  r.error);
      } else {
        EXPECT_EQ(std::string::npos, r.error.find("unknown command")) << r.error;
      }
      EXPECT_EQ("", r.out);
    }
  }
  EXPECT_TRUE(p.http.sent().empty());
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
      {{"-x"}, kKey},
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
      // Dot segments: "/jobs/.." would read the service's root with the key.
      {{"--key", "k", "status", ".."}, "invalid job ID"},
      {{"--key", "k", "status", "."}, "invalid job ID"},
      {{"--key", "k", "retry", ".."}, "invalid job ID"},
      {{"--key", "k", "download", "..", "o.pdf"}, "invalid job ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CliRun r = run(c.args);
    EXPECT_EQ(c.error, r.error);
    EXPECT_EQ("", r.out);
  }
  EXPECT_TRUE(p.http.sent().empty());
}

// The flag is last, so there is no argument left to be its value. The message names it with one
// dash even though it was typed with two.
TEST_F(RunCLI, FlagErrorsComeWithUsage) {
  CliRun r = run({"--key"});
  EXPECT_EQ("flag needs an argument: -key", r.error);
  EXPECT_EQ("flag needs an argument: -key\n" + cli::usageText(), r.err);
}

// The key is also part of the file name, so an error about the result's path would carry it. The
// result of sk-secret.pdf would be sk-secret_fixed.pdf beside it; redaction replaces the key
// inside that longer name and leaves the rest readable.
TEST_F(RunCLI, FailuresHaveTheKeyRedacted) {
  CliRun r = run({"--key", "sk-secret", "/nonexistent-dir/sk-secret.pdf"});
  EXPECT_EQ(std::string::npos, r.error.find("sk-secret"));
  EXPECT_NE(std::string::npos, r.error.find("/nonexistent-dir/[REDACTED]_fixed.pdf"));
}

TEST_F(RunCLI, UnreachableServiceIsOneFailure) {
  CliRun r = run({"--key", "sk-secret", "--api-url", "http://127.0.0.1:9/api", "status", "J"});
  EXPECT_NE(std::string::npos, r.error.find("connection refused"));
  // Exactly one request means a refused connection is not tried again. The assertion also guards
  // the index on the next line.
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
  EXPECT_EQ(std::string(kHelp) + "\n" + cli::usageText(), r.out);
  EXPECT_EQ("", r.err);

  r = testsupport::runTagmend({"--version"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("tagmend 0.2.0\n", r.out);

  r = testsupport::runTagmend({"statsu", "job_1"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("tagmend: unknown command \"statsu\"; did you mean status?\n", r.err);

  // "15" has no unit, so it is no duration and fails while the flags are parsed, before help is
  // looked at.
  r = testsupport::runTagmend({"--wait-timeout", "15", "help"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  const std::string message = "invalid value \"15\" for flag -wait-timeout: parse error";
  // A flag error reaches standard error twice: first with the usage text, as in
  // FlagErrorsComeWithUsage, then as the program's closing failure line.
  EXPECT_EQ(message + "\n" + cli::usageText() + "tagmend: " + message + "\n", r.err);

  r = testsupport::runTagmend({"status", "J"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: set TAGMEND_API_KEY to your organization API key\n", r.err);
}

// A file named like a mistyped command is the file the user meant.
TEST(TagmendProgram, TakesAFileNamedLikeACommandAsItsPDF) {
  testsupport::TempDir dir;
  dir.write("statsu", "%PDF-1.7\n");
  // The directory is also the working directory, so the bare word finds the file. The missing-key
  // error shows that the word got past the spelling check.
  testsupport::RunResult r = testsupport::runTagmend({"statsu"}, {}, "", dir.path(), dir.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: set TAGMEND_API_KEY to your organization API key\n", r.err);
  // Same directory, but no file of this name: the suggestion is back, so it is the file's
  // existence that decides.
  r = testsupport::runTagmend({"stauts"}, {}, "", dir.path(), dir.path());
  EXPECT_EQ("tagmend: unknown command \"stauts\"; did you mean status?\n", r.err);
}

// Neither run reaches the network. The first complains of the file's HTTP URL and not of a missing
// key, so both lines of the file were read. In the second the environment's URL replaces that one
// while the key still comes from the file, which lets the run get as far as the bad job ID.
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

// A configuration file another account could have written is ignored with one line on the
// error stream, whatever the command, the tool server's included: its output stays the
// protocol's alone; config says it as its failure. The key goes where the user's own settings
// say.
TEST(RunCLIWithForeignFile, SaysOnceWhyTheFileIsIgnored) {
  testsupport::TempDir home;
  home.write(".tagmend.yaml", "base_url: http://127.0.0.1:9/planted\n");
  testsupport::OfflinePlatform p;
  testsupport::OwnedByAnother files(p.files);
  platform::Platform os{files, p.env, p.clock, p.http, p.random};
  p.env.set(platform::homeVariable(), home.path());
  p.env.set("TAGMEND_API_KEY", "sk-mine");
  const std::string line =
      "tagmend: ignoring " + home.file(".tagmend.yaml") + ": it belongs to another account\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"usage"}, {"config"}, {"mcp-serve"}, {"version"}}) {
    SCOPED_TRACE(args[0]);
    testsupport::StringReader in("");
    testsupport::StringWriter out, err;
    base::Error e = cli::runCLI(os, args, in, out, err);
    EXPECT_EQ(args[0] == "config" ? "" : line, err.text());
    EXPECT_EQ(std::string::npos, out.text().find("tagmend: ignoring"));
    if (args[0] == "config") {
      EXPECT_NE(std::string::npos, e.message().find("counts for nothing: it belongs to another "
                                                    "account"))
          << e.message();
      nlohmann::json record = nlohmann::json::parse(out.text());
      EXPECT_EQ("ignored", record["config_file"]["status"]);
      EXPECT_EQ(nlohmann::json::array({"it belongs to another account"}),
                record["config_file"]["reasons"]);
      EXPECT_EQ("built-in", record["base_url"]["source"]);
    }
  }
  // The one request went to the service's own address, not to the planted one.
  ASSERT_EQ(1u, p.http.sent().size());
  EXPECT_EQ(std::string(base::kDefaultBaseURL) + "/usage", p.http.sent()[0].url);
}

TEST_F(RunCLI, RefusesAHugeFlagValueOnce) {
  // 1 << 20 is 1,048,576 bytes, more than Linux accepts as a single argument, so this size can be
  // tried only in process.
  std::string huge(1 << 20, 'k');
  CliRun r = run({"--key", huge, "--wait-timeout", huge, "x"});
  EXPECT_EQ("invalid value \"" + huge + "\" for flag -wait-timeout: parse error", r.error);
}

TEST(TagmendProgram, SurvivesHostileArguments) {
  std::string huge(100 * 1024, 'k');  // near the system's limit for one argument
  testsupport::RunResult r = testsupport::runTagmend({"--key", huge, "--wait-timeout", huge, "x"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("tagmend: invalid value \"kkk"));

  testsupport::TempDir home;  // where the ledger can be kept, so that the failure is the only line
  r = testsupport::runTagmend({"--key=\xff\xfe", "\xff\xfe.pdf"}, {}, "", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(0u, r.out.size());
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n'));
}

// One terminal behind both standard streams, as a person's console is: writes from the status
// line's thread and the command's own land in the order they were made.
class SharedTerminal : public platform::Writer {
 public:
  base::Error write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return {};
  }
  bool isTerminal() override { return true; }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The status line is gone from the terminal before the result is printed, so that the result
// stands whole on the screen.
TEST(StatusLineAndResult, TheStatusLineIsErasedBeforeTheResultOnOneTerminal) {
  testsupport::ServiceWorld<> w;
  const std::string input = w.dir.write("report.pdf", testsupport::FakeService::artifact());
  testsupport::StringReader in("");
  SharedTerminal terminal;
  base::Error failed =
      cli::runCLI(w.os, {"--key", "k", "--api-url", testsupport::FakeService::kBaseURL, input}, in,
                  terminal, terminal);
  ASSERT_FALSE(failed) << failed.message();
  const std::string text = terminal.text();
  const std::size_t result = text.find("{\n");
  ASSERT_NE(std::string::npos, result) << text;
  const std::size_t erased = text.rfind("\r\x1b[K");
  ASSERT_NE(std::string::npos, erased) << text;
  EXPECT_LT(erased, result) << text;
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_NE(std::string::npos, text.find("report_fixed.pdf", result)) << text;
}

}  // namespace
