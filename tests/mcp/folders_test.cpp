// The folders the tools may touch: how they are named, the rule that resolves a path before it
// is judged, and the paths the tools refuse before anything opens them.
#include "mcp/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "mcp/tool_call.h"
#include "mcp/tools.h"
#include "support/fakes.h"

namespace {

using testsupport::TempDir;

std::string pathJSON(const std::string& text) { return nlohmann::json(text).dump(); }

std::string refusal(const std::string& argument, const std::string& folders) {
  return argument +
         " must lie inside one of the folders the tools may use (TAGMEND_MCP_FOLDERS, or the "
         "bundle's setting): " +
         folders;
}

#ifdef _WIN32
constexpr char kSeparator = ';';
const std::string kRoot = "C:\\";
#else
constexpr char kSeparator = ':';
const std::string kRoot = "/";
#endif

TEST(Folders, AreThoseOfTheVariableAndThoseGivenAbsoluteAll) {
  const std::string a = kRoot + "a", b = kRoot + "b", c = kRoot + "c";
  struct Case {
    std::optional<std::string> variable;
    std::vector<std::string> given;
    std::string want;  // the folders as the refusal lists them, "any", or the error
  };
  const std::string sep(1, kSeparator);
  const Case cases[] = {
      {std::nullopt, {}, "any"},
      {"", {}, "any"},
      {sep + sep, {}, "any"},
      {a, {}, a},
      {a + sep + b, {}, a + ", " + b},
      {sep + a + sep + sep + b + sep, {}, a + ", " + b},
      {a, {c}, a + ", " + c},
      {std::nullopt, {b, c}, b + ", " + c},
      {std::nullopt, {"", b}, b},
      {std::nullopt, {""}, "any"},
      {a + sep + "rel",
       {},
       "TAGMEND_MCP_FOLDERS must name absolute folders, separated by \"" + sep + "\"; got " +
           base::quoted(a + sep + "rel")},
      {std::nullopt, {a, "docs"}, "mcp-serve takes absolute folders; got \"docs\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    testsupport::FakeEnv env;
    if (c.variable) env.set(mcp::kFoldersVariable, *c.variable);
    base::Result<mcp::Folders> folders = mcp::Folders::from(env, c.given);
    if (!folders) {
      EXPECT_EQ(c.want, folders.error().message());
      continue;
    }
    if (c.want == "any") {
      EXPECT_TRUE(folders->any());
      continue;
    }
    // A path in none of them: the refusal lists them.
    platform::SystemRandom random;
    platform::RealFiles files{random};
    EXPECT_EQ(refusal("file_path", c.want),
              folders->check(files, kRoot + "x.pdf", "file_path").message());
  }
}

// A tree of real files: the folder the tools may use, another beside it, and links between
// them where the system makes links.
class FolderRule : public ::testing::Test {
 protected:
  FolderRule() {
    namespace fs = std::filesystem;
    in = tree.file("in");
    out = tree.file("out");
    fs::create_directories(fs::path(in) / "sub");
    fs::create_directories(out);
    fs::create_directories(tree.file("in2"));
    tree.write((fs::path("in") / "a.pdf").string(), "%PDF-1.7\n");
    tree.write((fs::path("out") / "secret.pdf").string(), "%PDF-1.7\n");
  }

  mcp::Folders allowing(const std::string& folder) {
    env.set(mcp::kFoldersVariable, folder);
    return *mcp::Folders::from(env, {});
  }

  bool admits(const mcp::Folders& folders, const std::string& path) {
    return !folders.check(files, path, "file_path");
  }

  TempDir tree;
  std::string in, out;
  testsupport::FakeEnv env;
  platform::SystemRandom random;
  platform::RealFiles files{random};
};

TEST_F(FolderRule, TakesWhatLiesInsideOnceDotsAreResolved) {
  namespace fs = std::filesystem;
  const mcp::Folders folders = allowing(in);
  auto below = [&](const std::string& folder, const std::string& rest) {
    return (fs::path(folder) / fs::path(rest)).make_preferred().string();
  };
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {in, true},
      {below(in, "a.pdf"), true},
      {below(in, "new.pdf"), true},
      {below(in, "sub/missing/deeper/x.pdf"), true},
      {below(in, "sub/../a.pdf"), true},
      {below(in, "./sub/./x.pdf"), true},
      {below(in, "missing/../a.pdf"), true},
      {below(out, "secret.pdf"), false},
      {below(out, "new.pdf"), false},
      {below(in, "../out/secret.pdf"), false},
      {below(in, "sub/../../out/x.pdf"), false},
      {below(in, "missing/../../out/x.pdf"), false},
      {below(in, ".."), false},
      // A folder whose name begins like the one allowed is another folder.
      {below(tree.path(), "in2/a.pdf"), false},
      {tree.path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.inside, admits(folders, c.path));
  }
  // The refusal names the argument and the setting.
  EXPECT_EQ(refusal("output_path", in),
            folders.check(files, below(out, "x.pdf"), "output_path").message());
  // Nothing named: every path is taken.
  EXPECT_FALSE(mcp::Folders().check(files, below(out, "x.pdf"), "output_path"));
}

#ifndef _WIN32
// A link is followed where it leads, and a ".." after it leaves its target, as the system
// itself walks the path.
TEST_F(FolderRule, FollowsLinksWhereTheyLead) {
  namespace fs = std::filesystem;
  fs::create_directory_symlink(out, fs::path(in) / "to-out");
  fs::create_symlink(fs::path(out) / "secret.pdf", fs::path(in) / "secret.pdf");
  fs::create_symlink(fs::path(out) / "none.pdf", fs::path(in) / "dangling.pdf");
  fs::create_symlink("loop", fs::path(in) / "loop");
  fs::create_directory_symlink("sub", fs::path(in) / "to-sub");
  fs::create_directory_symlink(in, tree.file("link-in"));
  fs::create_symlink(fs::path(in) / "a.pdf", fs::path(out) / "into.pdf");
  const mcp::Folders folders = allowing(in);
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {in + "/to-out/secret.pdf", false},
      {in + "/to-out/new.pdf", false},
      {in + "/secret.pdf", false},
      {in + "/dangling.pdf", false},
      {in + "/loop", false},
      // "to-out/.." is the folder that holds "out", not "in".
      {in + "/to-out/../in/a.pdf", true},
      {in + "/to-out/../a.pdf", false},
      {in + "/to-sub/x.pdf", true},
      {in + "/to-sub/../a.pdf", true},
      {tree.file("link-in") + "/a.pdf", true},
      {out + "/into.pdf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.inside, admits(folders, c.path));
  }
  // A folder named through a link is the folder it leads to.
  const mcp::Folders linked = allowing(tree.file("link-in"));
  EXPECT_TRUE(admits(linked, in + "/a.pdf"));
  EXPECT_FALSE(admits(linked, in + "/to-out/secret.pdf"));
}
#endif

// Records every path the tools hand to the file system; opens nothing.
class WatchedFiles : public testsupport::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  base::Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override {
    opened.push_back(path);
    return ForwardingFiles::openRead(path);
  }
  base::Result<std::unique_ptr<platform::File>> createTemp(const std::string& dir,
                                                           std::string_view prefix,
                                                           std::string_view suffix,
                                                           std::string* path) override {
    opened.push_back(dir);
    return ForwardingFiles::createTemp(dir, prefix, suffix, path);
  }
  base::Result<std::vector<platform::DirEntry>> listDir(const std::string& path) override {
    opened.push_back(path);
    return ForwardingFiles::listDir(path);
  }
  std::vector<std::string> opened;
};

// Every tool that takes a path refuses one outside the folders before the file system or the
// service hears of it.
TEST_F(FolderRule, ToolsRefuseAPathOutsideBeforeOpeningIt) {
  namespace fs = std::filesystem;
  const std::string secret = (fs::path(out) / "secret.pdf").string();
  const std::string target = (fs::path(out) / "new.pdf").string();
  const std::string escape = (fs::path(in) / ".." / "out").string();
  struct Case {
    const char* tool;
    std::string arguments;
    std::string argument;
  };
  const Case cases[] = {
      {"submit_pdf", "{\"file_path\":" + pathJSON(secret) + "}", "file_path"},
      {"download_pdf", R"({"job_id":"J1","output_path":)" + pathJSON(target) + "}", "output_path"},
      {"plan_pdf_folder", "{\"folder\":" + pathJSON(out) + "}", "folder"},
      {"fix_pdf_folder", "{\"folder\":" + pathJSON(escape) + "}", "folder"},
      {"fix_pdf_folder",
       "{\"folder\":" + pathJSON(in) + ",\"output_folder\":" + pathJSON(target) + "}",
       "output_folder"},
  };
  env.set(mcp::kFoldersVariable, in);
  const mcp::Folders folders = *mcp::Folders::from(env, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    WatchedFiles watched(files);
    testsupport::FakeClock clock;
    testsupport::FakeHttp http;
    platform::Platform os{watched, env, clock, http, random};
    mcp::CreditLimit credits;
    mcp::Allowance allowance{credits, folders};
    base::Result<base::Value> result =
        mcp::toolCall(platform::Context::background(os), base::Config{}, *mcp::findTool(c.tool),
                      c.arguments, allowance);
    ASSERT_FALSE(result);
    EXPECT_EQ(refusal(c.argument, in), result.error().message());
    EXPECT_TRUE(watched.opened.empty());
    EXPECT_TRUE(http.sent().empty());
  }
  EXPECT_FALSE(fs::exists(target));
}

// Whatever the folders, a download writes a PDF's name only: none that a shell, a login or a
// desktop would run.
TEST(DownloadPath, MustEndInPDF) {
  TempDir dir;
  struct Case {
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {"out.pdf", true},        {"OUT.PDF", true},       {"out.Pdf", true},     {".pdf", true},
      {".bash_profile", false}, {"evil.desktop", false}, {"out.pdf.sh", false}, {"out.pdfx", false},
      {"outpdf", false},        {"out.pd", false},       {"out", false},
  };
  testsupport::OfflinePlatform offline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mcp::CreditLimit credits;
    mcp::Folders any;
    mcp::Allowance allowance{credits, any};
    base::Result<base::Value> result = mcp::toolCall(
        platform::Context::background(offline.os), base::Config{}, *mcp::findTool("download_pdf"),
        R"({"job_id":"a/b","output_path":)" + pathJSON(dir.file(c.name)) + "}", allowance);
    ASSERT_FALSE(result);
    // A name the tool takes gets as far as the job's ID.
    EXPECT_EQ(c.taken ? "invalid job ID" : "output_path must end in .pdf",
              result.error().message());
  }
  EXPECT_TRUE(testsupport::namesIn(dir.path()).empty());
}

}  // namespace
