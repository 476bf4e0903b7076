/*
 * Checks how command words are looked up and how the download command behaves as a full command
 * line. The lookup tests call cli::commandFor directly. The download tests queue replies in a
 * sandbox, run cli::runCLI on string streams, and compare the printed text, the saved file and the
 * number of requests.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/run_cli.h"
#include "service/online_fixture.h"
#include "support/streams.h"

namespace {

TEST(Commands, EveryWordNamesOneRowAndOthersAreTheFixCommand) {
  for (const cli::Command& command : cli::commands()) {
    if (command.word.empty()) continue;
    SCOPED_TRACE(command.word);
    // Addresses are compared, not contents, so two rows with the same word would fail: one would
    // get the other's address.
    EXPECT_EQ(&command, &cli::commandFor({std::string(command.word), "x"}));
  }
  for (const char* word : {"Status", "-h", "report.pdf", "./usage", "HELP"}) {
    SCOPED_TRACE(word);
    // The row with the empty word takes whatever matches no other. Case counts, so Status and HELP
    // land there too.
    EXPECT_TRUE(cli::commandFor({word}).word.empty());
  }
  EXPECT_EQ("help", cli::commandFor({}).word);
}

// The download command against a sandbox, through the whole command line.
class DownloadCommandTest : public servicetest::OnlineTest {
 protected:
  std::string run(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--key", config.APIKey, "--api-url", config.BaseURL};
    args.insert(args.end(), words.begin(), words.end());
    testsupport::StringReader in("");
    testsupport::StringWriter out, err;
    base::Error e = cli::runCLI(p.os, args, in, out, err);
    return e ? "error: " + e.message() : out.text();
  }
  void job(const std::string& status) {
    reply("GET", "/jobs/J1", 200, R"({"job_id":"J1","status":")" + status + R"("})");
  }
};

TEST_F(DownloadCommandTest, PrintsTheRecordInKeyOrder) {
  for (const char* s : {"completed", "needs_human_review"}) {
    SCOPED_TRACE(s);
    // Each status gets its own output name, so the second pass does not meet the first one's file.
    std::string output = dir.file(std::string(s) + ".pdf");
    job(s);
    reply("GET", "/jobs/J1/pdf", 200, "%PDF-1.7\n%%EOF\n");
    bool review = std::string(s) == "needs_human_review";
    EXPECT_EQ(std::string("{\n  \"credit_returned\": ") + (review ? "true" : "false") +
                  ",\n  \"job_id\": \"J1\",\n  \"output\": " + base::quoteJSON(output) +
                  ",\n  \"status\": \"" + s + "\"\n}\n",
              run({"download", "J1", output}));
    EXPECT_EQ("%PDF-1.7\n%%EOF\n", testsupport::readFile(output));
  }
}

TEST_F(DownloadCommandTest, RefusesAJobWithoutArtifact) {
  job("processing");
  EXPECT_EQ("error: job has no terminal artifact yet", run({"download", "J1", dir.file("o.pdf")}));
  // The single request is the job read; the PDF was not asked for.
  EXPECT_EQ(1u, sandbox.requests().size());
}

}  // namespace
