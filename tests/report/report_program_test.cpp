// The record of an archive through the built program against the sandbox: a tree with files
// in every state, reported in its three forms. The CSV file is read back with libcsv's strict
// reader, the page with an HTML5 parser that refuses any parse error; both say what the JSON
// form says.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/csv_reader.h"
#include "support/fakes.h"
#include "support/pdf_maker.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;
using testsupport::RunResult;

std::string reportPDF(const std::string& name) {
  return testsupport::tinyPDF() + "% " + name + "\n";
}

std::string asText(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

class ReportProgram : public ::testing::Test {
 protected:
  ReportProgram() : sandbox({"--job-ms", "0"}) {}

  RunResult tagmend(const std::vector<std::string>& args) {
    return testsupport::runTagmend(
        args, {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}}, "",
        home.path(), dir.path());
  }
  std::string write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
    return dir.write(name, content);
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

TEST_F(ReportProgram, TheThreeFormsSayTheSame) {
  const std::string odd = "minutes, \"draft\"\nfinal.pdf";
  const std::string formula = "=1+2.pdf";
  write("a.pdf", reportPDF("a"));
  write("b-review.pdf", reportPDF("b"));
  write("c-fail.pdf", reportPDF("c"));
  write("d-empty.pdf", "");
  write("e.pdf", reportPDF("e"));
  write("sub/" + odd, reportPDF("odd"));
  write("sub/\xC3\x89t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.pdf", reportPDF("utf8"));
  write("sub/" + formula, reportPDF("formula"));
  RunResult r = tagmend({"batch", "--recursive", "."});
  ASSERT_EQ(1, r.exitCode) << r.err;
  write("e.pdf", reportPDF("e, changed since"));
  write("sub/new.pdf", reportPDF("new"));
  sandbox.clearRequests();

  r = tagmend({"report", "--recursive", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", r.err);
  const json report = json::parse(r.out);
  std::map<std::string, std::string> states;
  for (const json& row : report["files"]) {
    states[row["folder"].get<std::string>() + "/" + row["file"].get<std::string>()] = row["state"];
  }
  EXPECT_EQ((std::map<std::string, std::string>{
                {"/a.pdf", "fixed"},
                {"/b-review.pdf", "needs review"},
                {"/c-fail.pdf", "failed"},
                {"/d-empty.pdf", "refused"},
                {"/e.pdf", "stale"},
                {"sub/" + formula, "fixed"},
                {"sub/" + odd, "fixed"},
                {"sub/new.pdf", "not sent yet"},
                {"sub/\xC3\x89t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.pdf", "fixed"},
            }),
            states);
  const json& totals = report["totals"];
  EXPECT_EQ(9, totals["files"]);
  EXPECT_EQ(4, totals["needs_person"]);
  EXPECT_EQ(5, totals["credits_spent"]);

  // CSV: a byte order mark, a header, every row of the JSON form, field for field.
  r = tagmend({"report", "--recursive", "--format", "csv", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  ASSERT_TRUE(r.out.starts_with("\xEF\xBB\xBF\"folder\",")) << r.out.substr(0, 40);
  EXPECT_TRUE(r.out.ends_with("\r\n"));
  std::optional<std::vector<std::vector<std::string>>> csv = testsupport::readCSV(r.out.substr(3));
  ASSERT_TRUE(csv) << r.out;
  ASSERT_EQ(report["files"].size() + 1, csv->size());
  const std::vector<std::string>& header = csv->front();
  for (std::size_t i = 0; i < report["files"].size(); ++i) {
    const json& row = report["files"][i];
    const std::vector<std::string>& fields = (*csv)[i + 1];
    ASSERT_EQ(header.size(), fields.size());
    for (std::size_t k = 0; k < header.size(); ++k) {
      SCOPED_TRACE(header[k]);
      std::string want = asText(row[header[k]]);
      // A spreadsheet would calculate this name: it is kept as text.
      if (want == formula) want = "'" + want;
      EXPECT_EQ(want, fields[k]);
    }
  }

  // HTML: an accessible page that stands alone, with the totals and the rows of the files
  // that need a person.
  r = tagmend({"report", "--recursive", "--format", "html", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  const std::string page = home.write("report.html", r.out);
  RunResult read = testsupport::runProgram("/usr/bin/python3",
                                           {TAGMEND_SOURCE_DIR "/tests/report/read_page.py", page});
  ASSERT_EQ(0, read.exitCode) << read.err;
  const json shown = json::parse(read.out);
  EXPECT_EQ(totals["files"], shown["totals"]["Files"]);
  EXPECT_EQ(totals["fixed"], shown["totals"]["Fixed"]);
  EXPECT_EQ(totals["needs_person"], shown["totals"]["Needing a person"]);
  EXPECT_EQ(totals["failed"], shown["totals"]["Failed"]);
  EXPECT_EQ(totals["not_sent"], shown["totals"]["Not sent yet"]);
  EXPECT_EQ(totals["credits_spent"], shown["totals"]["Credits spent"]);
  json needy = json::array();
  for (const json& row : report["files"]) {
    const std::string state = row["state"];
    if (state == "fixed" || state == "not sent yet") continue;
    const std::string folder = row["folder"];
    needy.push_back({folder.empty() ? "." : folder, row["file"], state, row["reason"],
                     row["output"], row["job_id"]});
  }
  EXPECT_EQ(needy, shown["needy"]);
  EXPECT_EQ((json{{".", "5", "1", "4", "20%"}, {"sub", "4", "3", "0", "75%"}}), shown["folders"]);

  // None of it asked anything of the service.
  EXPECT_TRUE(sandbox.requests().empty()) << sandbox.requests().dump();
}

}  // namespace
