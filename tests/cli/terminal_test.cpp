// What a person at a terminal sees of the fix command and batch, through the built program
// with its standard error on a pseudo-terminal; and that a pipe sees the bytes it always saw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/strings.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using testsupport::pdfNamed;
using testsupport::tinyPDF;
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
  dir.write("report-reads-1.pdf", tinyPDF());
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
  dir.write("scan-fail.pdf", tinyPDF());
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
    dir.write(name, tinyPDF() + "% " + name + "\n");
  }
  dir.write("d_fixed.pdf", "earlier");
  testsupport::RunResult r = onTerminal({"batch", "--parallel", "2", "."});
  EXPECT_EQ(1, r.exitCode);
  auto [lines, after] = split(r.err);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(
        line, std::regex("starting|[0-4] of 4 done, [0-2] in flight, [01] failed(, 1 skipped)?; "
                         "[0-3] credits?; ([0-9]+h)?([0-9]+m)?[0-9]+s")))
        << line;
  }
  EXPECT_TRUE(std::regex_match(
      after,
      std::regex(
          "1 fixed, 1 for review, 1 failed, 1 skipped; 3 credits; ([0-9]+h)?([0-9]+m)?[0-9]+s\n"
          "tagmend: 1 of 4 files failed\n")))
      << after;
  EXPECT_EQ(4u, nlohmann::json::parse(r.out).size());
}

// The first character in what reached the terminal, beside the status line's own carriage
// returns and erasures, that steers a terminal or hides from its reader: a control, a byte
// outside UTF-8, a bidirectional, zero-width or other invisible format character. Empty when
// there is none.
std::string firstSteering(std::string shown) {
  shown = base::replaceAll(base::replaceAll(shown, kErase, ""), "\r", "");
  shown = base::replaceAll(shown, "\x1b[K", "");
  for (std::size_t i = 0; i < shown.size();) {
    std::size_t len = 1;
    int cp = base::decodeUTF8(shown, i, &len);
    bool control = cp < 0x20 ? cp != '\n' : cp >= 0x7F && cp <= 0x9F;
    bool format = cp == 0xAD || cp == 0x61C || (cp >= 0x200B && cp <= 0x200F) ||
                  (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) ||
                  cp == 0xFEFF || (cp >= 0xE0000 && cp <= 0xE007F);
    if (control || format) {
      return "code " + std::to_string(cp) + " at " + std::to_string(i) + " of " + shown;
    }
    i += len;
  }
  return "";
}

// A service that answers with control and format characters in its job ID, its status and
// its error, and a file named with them: the terminal is given none of them, only their
// escapes.
TEST_F(Terminal, OutsideTextNeverReachesItRaw) {
  const std::string name = "r\x1b]0;T\x07\xe2\x80\xae\xc2\x9b\x9b\xe2\x80\x8b\xef\xbb\xbf.pdf";
  const std::string id = "J\x1b[2J\xe2\x81\xa6\xc2\xad\xf3\xa0\x81\x81";
  dir.write(name, tinyPDF());
  sandbox.script({{"method", "POST"},
                  {"path", "/api/v1/jobs"},
                  {"status", 202},
                  {"body", nlohmann::json({{"job_id", id}, {"status", "queued"}}).dump()}});
  const std::string status = "s\x1b]52;c;aGk\x07\xc2\x9d\xe2\x80\x8f";
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/" + id},
                  {"body", nlohmann::json({{"job_id", id}, {"status", status}}).dump()}});
  // "E", OSC 8, a lone 0x9B, U+202E, a byte outside UTF-8.
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/" + id},
                  {"status", 500},
                  {"body_hex", "451b5d383b3b781b5c9be280aeff"}});
  testsupport::RunResult r = onTerminal({name});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", firstSteering(r.err));
  auto [lines, after] = split(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("r\\x1b]0;T\\x07\\u202e\\u009b\\x9b\\u200b\\ufeff.pdf: starting", lines.front());
  for (const std::string& line : lines) {
    if (line.starts_with("job ")) {
      EXPECT_TRUE(line.starts_with("job J\\x1b[2J\\u2066\\u00ad\\U000e0041: ")) << line;
    }
  }
  EXPECT_EQ(
      "tagmend: polling stopped; resume with tagmend status J\\x1b[2J\\u2066\\u00ad\\U000e0041: "
      "API HTTP 500: E\\x1b]8;;x\\x1b\\\\x9b\\u202e\\xff\n",
      after);

  // A batch of files so named, one of which fails.
  for (const char* each : {"a\x1b[1m.pdf", "b\xe2\x80\xae.pdf", "c\x9b-fail.pdf"}) {
    dir.write(std::string("batch-") + each, tinyPDF() + "% " + each + "\n");
  }
  std::filesystem::remove(dir.file(name));
  sandbox.reset();
  r = onTerminal({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", firstSteering(r.err));
  EXPECT_TRUE(r.err.ends_with("tagmend: 1 of 3 files failed\n")) << r.err;

  // A home folder so named, which others may write to.
  const std::string named = home.file("h\x1b]0;x\x07\xe2\x80\xae");
  ASSERT_TRUE(std::filesystem::create_directory(named));
  std::ofstream(named + "/.tagmend.yaml") << "api_key: planted\n";
  std::filesystem::permissions(named, std::filesystem::perms::all);
  r = testsupport::runTagmendOnTerminal({"version"}, {}, named, dir.path());
  std::filesystem::permissions(named, std::filesystem::perms::owner_all);
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("", firstSteering(r.err));
  const std::string shown = home.path() + "/h\\x1b]0;x\\x07\\u202e";
  EXPECT_EQ("tagmend: ignoring " + shown + "/.tagmend.yaml: its folder " + shown +
                " lets other accounts replace it\n",
            r.err);
}

// A pipe sees nothing of it: no status, no summary.
TEST_F(Terminal, APipeSeesTheBytesItAlwaysSaw) {
  dir.write("a.pdf", tinyPDF());
  dir.write("b-fail.pdf", tinyPDF() + "% b\n");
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
