// What a person at a terminal sees of the fix command and batch, through the built program
// with its standard error on a pseudo-terminal; and that a pipe sees the bytes it always saw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using testsupport::kPDF;
const std::string kErase = "\r\x1b[K";

class Terminal : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() {
    return {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}};
  }
  testsupport::RunResult onTerminal(const std::vector<std::string>& args) {
    return testsupport::runTagmendOnTerminal(args, env(), home.path(), dir.path());
  }
  testsupport::RunResult onPipes(const std::vector<std::string>& args) {
    return testsupport::runTagmend(args, env(), "", home.path(), dir.path());
  }

  // The status lines drawn before the final erasure, and what came after it. Every drawing is
  // a carriage return, the text and the erasure of the rest of the line.
  static std::pair<std::vector<std::string>, std::string> split(const std::string& err) {
    std::size_t end = err.rfind(kErase);
    EXPECT_NE(std::string::npos, end) << err;
    if (end == std::string::npos) return {};
    std::vector<std::string> lines;
    std::string drawn = err.substr(0, end);
    std::regex drawing("\r([^\r\n\x1b]*)\x1b\\[K");
    for (std::sregex_iterator it(drawn.begin(), drawn.end(), drawing), last; it != last; ++it) {
      lines.push_back((*it)[1]);
    }
    EXPECT_EQ(drawn, std::regex_replace(drawn, drawing, "$&")) << drawn;
    EXPECT_EQ("", std::regex_replace(drawn, drawing, "")) << "not only drawings: " << drawn;
    return {lines, err.substr(end + kErase.size())};
  }

  testsupport::Sandbox sandbox{{"--job-ms", "0"}};
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

TEST_F(Terminal, AFixShowsItsStatusAndErasesItBeforeTheResult) {
  dir.write("report-reads-1.pdf", kPDF);
  testsupport::RunResult r = onTerminal({"report-reads-1.pdf"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  auto [lines, after] = split(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("report-reads-1.pdf: starting", lines.front());
  EXPECT_EQ("", after);
  // The result is the one it always was.
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ("report-reads-1_fixed.pdf", doc.value("output", ""));
  for (const std::string& line : lines) {
    if (line.rfind("job ", 0) == 0) {
      EXPECT_EQ(0u, line.rfind("job " + doc.value("job_id", "?") + ": ", 0)) << line;
    }
  }
}

TEST_F(Terminal, AFailureLineComesAfterTheErasedStatus) {
  dir.write("scan-fail.pdf", kPDF);
  testsupport::RunResult r = onTerminal({"scan-fail.pdf"});
  EXPECT_EQ(1, r.exitCode);
  auto [lines, after] = split(r.err);
  EXPECT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(after, std::regex("tagmend: job job_[0-9a-f]+ failed; credit "
                                                 "returned; check status before retry: .*\n")))
      << after;
  EXPECT_EQ("", r.out);
}

TEST_F(Terminal, ABatchEndsWithASummaryLineAfterTheArray) {
  for (const char* name : {"a.pdf", "b-review.pdf", "c-fail.pdf", "d.pdf"}) {
    dir.write(name, kPDF + "% " + name + "\n");
  }
  dir.write("d_fixed.pdf", "earlier");
  testsupport::RunResult r = onTerminal({"batch", "--parallel", "2", "."});
  EXPECT_EQ(1, r.exitCode);
  auto [lines, after] = split(r.err);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(
        line, std::regex("starting|[0-4] of 4 done, [0-2] in flight, [01] failed(, 1 skipped)?; "
                         "[0-3] credits?; [0-9]+s")))
        << line;
  }
  EXPECT_TRUE(std::regex_match(
      after, std::regex("1 fixed, 1 for review, 1 failed, 1 skipped; 3 credits; [0-9]+s\n"
                        "tagmend: 1 of 4 files failed\n")))
      << after;
  EXPECT_EQ(4u, nlohmann::json::parse(r.out).size());
}

// A pipe sees nothing of it: no status, no summary.
TEST_F(Terminal, APipeSeesTheBytesItAlwaysSaw) {
  dir.write("a.pdf", kPDF);
  dir.write("b-fail.pdf", kPDF + "% b\n");
  testsupport::RunResult r = onPipes({"a.pdf"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", r.err);
  std::filesystem::remove(dir.file("a_fixed.pdf"));
  r = onPipes({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: 1 of 2 files failed\n", r.err);
  EXPECT_EQ('[', r.out.at(0));
}

}  // namespace
