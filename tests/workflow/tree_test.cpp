// Trees, not folders: the built program against the sandbox. A batch over a whole tree into
// a tree to publish, a folder whose subfolders were left, a source that changed since its fix,
// an output tagmend did not write, a content that failed before, and a run killed and run
// again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;
using testsupport::RunResult;

std::string treePDF(const std::string& name) { return testsupport::tinyPDF() + "% " + name + "\n"; }

class Tree : public ::testing::Test {
 protected:
  explicit Tree(std::vector<std::string> sandboxArgs = {"--job-ms", "0"})
      : sandbox(std::move(sandboxArgs)) {}

  std::map<std::string, std::string> env() const {
    return {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}};
  }
  RunResult tagmend(const std::vector<std::string>& args) {
    return testsupport::runTagmend(args, env(), "", home.path(), dir.path());
  }
  std::string write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
    return dir.write(name, content);
  }
  int uploads() const {
    int n = 0;
    for (const json& request : sandbox.requests()) {
      n += request["method"] == "POST" && request["target"] == "/api/v1/jobs";
    }
    return n;
  }
  static std::vector<std::string> field(const json& records, const char* name) {
    std::vector<std::string> values;
    for (const json& record : records) values.push_back(record.value(name, ""));
    return values;
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
  testsupport::TempDir published;
};

// The whole tree in one run, into a tree to publish under the sources' own names; a second run
// over it sends nothing.
TEST_F(Tree, ARecursiveBatchWritesATreeToPublishUnderTheSourcesNames) {
  const std::vector<std::string> names = {
      "index.pdf",
      "docs/2019/minutes/a.pdf",
      "docs/2020/budget/d-review.pdf",
      "docs/2020/budget/Q1 Supporting Docs/b.pdf",
      "docs/2020/\xC3\x89t\xC3\xA9/c.pdf",
  };
  for (auto it = names.rbegin(); it != names.rend(); ++it) write(*it, treePDF(*it));
  std::filesystem::create_directory_symlink(dir.file("docs/2019"), dir.file("also-2019"));
  const mode_t mask = ::umask(022);
  ::umask(mask);

  RunResult r =
      tagmend({"batch", "--recursive", "--parallel", "3", "--output-dir", published.path(), "."});
  ASSERT_EQ(0, r.exitCode) << r.err << r.out;
  EXPECT_EQ("", r.err);
  json records = json::parse(r.out);
  EXPECT_EQ(names, field(records, "input"));
  EXPECT_EQ((std::vector<std::string>{"completed", "completed", "needs_human_review", "completed",
                                      "completed"}),
            field(records, "status"));
  for (const std::string& name : names) {
    const bool review = name.find("review") != std::string::npos;
    const std::string output =
        review ? name.substr(0, name.size() - 4) + "_needs-review.pdf" : name;
    SCOPED_TRACE(output);
    const std::string path = published.file(output);
    ASSERT_TRUE(std::filesystem::exists(path));
    // A copy to publish: the permissions a new file gets, not the user's alone.
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0666u & ~static_cast<unsigned>(mask), st.st_mode & 0777);
    // The sources' tree is as it was.
    EXPECT_FALSE(std::filesystem::exists(dir.file(name.substr(0, name.size() - 4) + "_fixed.pdf")));
  }
  EXPECT_EQ(5, uploads());

  sandbox.clearRequests();
  r = tagmend({"batch", "--recursive", "--output-dir", published.path(), "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  records = json::parse(r.out);
  EXPECT_EQ(names, field(records, "input"));
  for (const json& record : records) EXPECT_EQ("skipped", record.value("status", "")) << record;
  EXPECT_EQ(0, uploads());

  // An output tree inside the tree is never walked as sources.
  sandbox.clearRequests();
  r = tagmend({"batch", "--recursive", "--output-dir", "public", "--dry-run", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = tagmend({"batch", "--recursive", "--output-dir", "public", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = tagmend({"batch", "--recursive", "--output-dir", "public", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(names, field(json::parse(r.out), "input"));
}

// Without --recursive, a folder's own files are fixed and one line tells of those below.
TEST_F(Tree, AFolderWithSubfoldersSaysWhatItLeft) {
  write("top.pdf", treePDF("top.pdf"));
  write("2019/a.pdf", treePDF("a"));
  write("2019/deep/b.pdf", treePDF("b"));
  RunResult r = tagmend({"batch", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ((std::vector<std::string>{"top.pdf"}), field(json::parse(r.out), "input"));
  EXPECT_EQ(
      "tagmend: 2 PDFs in folders below . were not entered; tagmend batch --recursive includes "
      "them\n",
      r.err);
  std::filesystem::remove(dir.file("top.pdf"));
  std::filesystem::remove(dir.file("top_fixed.pdf"));
  r = tagmend({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(
      "tagmend: 2 PDFs in folders below . were not entered; tagmend batch --recursive includes "
      "them\ntagmend: no source PDFs found in directory\n",
      r.err);
}

// A source changed since its fix is stale: nothing is sent unless --update, which replaces
// the output while it holds what tagmend wrote, and never one a person changed.
TEST_F(Tree, AChangedSourceIsStaleUntilUpdated) {
  const std::string source = write("a.pdf", treePDF("first"));
  ASSERT_EQ(0, tagmend({"batch", "."}).exitCode);
  const std::string first = testsupport::readFile(dir.file("a_fixed.pdf")).value_or("");
  write("a.pdf", treePDF("second"));

  sandbox.clearRequests();
  RunResult r = tagmend({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: 1 of 1 files were not fixed: 1 stale\n", r.err);
  json record = json::parse(r.out).at(0);
  EXPECT_EQ("stale", record.value("status", ""));
  EXPECT_EQ("a_fixed.pdf", record.value("output", ""));
  EXPECT_NE(std::string::npos, record.value("reason", "").find("--update")) << record;
  EXPECT_EQ(0, uploads());
  EXPECT_EQ(first, testsupport::readFile(dir.file("a_fixed.pdf")));

  r = tagmend({"batch", "--update", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("completed", json::parse(r.out).at(0).value("status", ""));
  EXPECT_EQ(1, uploads());
  std::string second = testsupport::readFile(dir.file("a_fixed.pdf")).value_or("");
  EXPECT_NE(first, second);
  EXPECT_FALSE(second.empty());

  // A person finished the output by hand; the source changes again: it is not replaced.
  write("a_fixed.pdf", second + "% edited by a person\n");
  write("a.pdf", treePDF("third"));
  sandbox.clearRequests();
  r = tagmend({"batch", "--update", "."});
  EXPECT_EQ(1, r.exitCode);
  record = json::parse(r.out).at(0);
  EXPECT_EQ("stale", record.value("status", ""));
  EXPECT_NE(std::string::npos, record.value("reason", "").find("changed since")) << record;
  EXPECT_EQ(0, uploads());
  EXPECT_EQ(second + "% edited by a person\n", testsupport::readFile(dir.file("a_fixed.pdf")));
}

// A content whose job failed is not sent again every night: its record says so, until
// --retry-failed.
TEST_F(Tree, AContentThatFailedBeforeIsNotSentAgainUntilAsked) {
  write("x-fail.pdf", treePDF("x-fail.pdf"));
  RunResult r = tagmend({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("error", json::parse(r.out).at(0).value("status", ""));
  sandbox.clearRequests();
  r = tagmend({"batch", "."});
  EXPECT_EQ(1, r.exitCode);
  json record = json::parse(r.out).at(0);
  EXPECT_EQ("failed", record.value("status", ""));
  EXPECT_NE(std::string::npos, record.value("error", "").find("--retry-failed")) << record;
  EXPECT_FALSE(record.value("job_id", "").empty());
  EXPECT_EQ(0, uploads());
  r = tagmend({"batch", "--retry-failed", "."});
  EXPECT_EQ(1, uploads());
}

class SlowTree : public Tree {
 protected:
  SlowTree() : Tree({"--job-ms", "1500"}) {}
};

// A tree's run killed while its jobs run, and run again: every file ends fixed, and the jobs
// the killed run paid for are followed, not paid again; the kill costs no more than the
// uploads it cut short between the service's acceptance and the ledger.
TEST_F(SlowTree, AKilledRunRunAgainPaysOncePerFile) {
  const int files = 6;
  for (int i = 0; i < files; ++i) {
    write("part-" + std::to_string(i % 2) + "/doc-" + std::to_string(i) + ".pdf",
          treePDF("doc " + std::to_string(i)));
  }
  auto first = std::make_unique<testsupport::StartedTagmend>(
      std::vector<std::string>{"batch", "--recursive", "--parallel", "3", "."}, env(), home.path(),
      dir.path(), home.file("first.out"), home.file("first.err"));
  for (int i = 0; i < 6000 && uploads() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(uploads(), 3);
  first->signal(SIGKILL);
  first->wait();
  RunResult r = tagmend({"batch", "--recursive", "--parallel", "3", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  for (const json& record : json::parse(r.out)) {
    EXPECT_EQ("completed", record.value("status", "")) << record;
  }
  EXPECT_GE(uploads(), files);
  EXPECT_LE(uploads(), files + 3);
}

}  // namespace
