// The source PDFs a batch finds: the order of a tree, what is left out, what is listed without
// being sent, and the folders not entered.
#include "workflow/sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/fakes.h"

namespace {

struct SourceTree {
  SourceTree() {
    for (const char* name : {"index.pdf", "Zeta.PDF", "notes.txt", "report.pdf", "report_fixed.pdf",
                             "orphan_needs-review.pdf", ".tagmend-123.pdf", "b/x.pdf",
                             "b/x_fixed.pdf", "a/one.pdf", "a/deep/two.pdf", "a/deep/three.Pdf",
                             "a/Q1 Supporting Docs/été.pdf", "out/published.pdf"}) {
      std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
      std::ofstream(dir.file(name), std::ios::binary) << "%PDF-1.7\n";
    }
    std::filesystem::create_directory_symlink(dir.file("a"), dir.file("link-to-a"));
  }
  std::vector<std::string> names(const workflow::SourceSearch& search, std::size_t* notEntered) {
    testsupport::OfflinePlatform p;
    platform::Context ctx = platform::Context::background(p.os);
    base::Result<workflow::Sources> found = workflow::findSources(ctx, dir.path(), search);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> names;
    if (!found) return names;
    for (const workflow::SourceFile& file : found->files) {
      names.push_back(file.name + (file.kind == workflow::SourceFile::Kind::kNamedLikeOutput
                                       ? " (named)"
                                       : ""));
      EXPECT_EQ(platform::joinPath(dir.path(), file.name), file.path);
    }
    if (notEntered != nullptr) *notEntered = found->notEntered;
    return names;
  }
  testsupport::TempDir dir;
};

TEST(FindSources, TakesATreeInItsOrderAndTellsWhatIsLeft) {
  SourceTree tree;
  struct Case {
    const char* name;
    workflow::SourceSearch search;
    std::vector<std::string> want;
    std::size_t notEntered;
  };
  workflow::SourceSearch recursive;
  recursive.recursive = true;
  workflow::SourceSearch published = recursive;
  published.outputDir = tree.dir.file("out");
  const Case cases[] = {
      {"one folder",
       {},
       {"Zeta.PDF", "index.pdf", "orphan_needs-review.pdf (named)", "report.pdf"},
       6},
      {"the tree: a folder's files before its subfolders, by byte order; links to folders are "
       "not followed",
       recursive,
       {"Zeta.PDF", "index.pdf", "orphan_needs-review.pdf (named)", "report.pdf", "a/one.pdf",
        "a/Q1 Supporting Docs/\xC3\xA9t\xC3\xA9.pdf", "a/deep/three.Pdf", "a/deep/two.pdf",
        "b/x.pdf", "out/published.pdf"},
       0},
      {"outputs in a tree of their own: every PDF is a source, and that tree is not entered",
       published,
       {"Zeta.PDF", "index.pdf", "orphan_needs-review.pdf", "report.pdf", "report_fixed.pdf",
        "a/one.pdf", "a/Q1 Supporting Docs/\xC3\xA9t\xC3\xA9.pdf", "a/deep/three.Pdf",
        "a/deep/two.pdf", "b/x.pdf", "b/x_fixed.pdf"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t notEntered = 99;
    EXPECT_EQ(c.want, tree.names(c.search, &notEntered));
    EXPECT_EQ(c.notEntered, notEntered);
  }
}

TEST(FindSources, AFolderBelowThatCannotBeListedIsListedAsSuch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  SourceTree tree;
  std::filesystem::permissions(tree.dir.file("b"), std::filesystem::perms::none);
  workflow::SourceSearch recursive;
  recursive.recursive = true;
  testsupport::OfflinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  base::Result<workflow::Sources> found = workflow::findSources(ctx, tree.dir.path(), recursive);
  std::filesystem::permissions(tree.dir.file("b"), std::filesystem::perms::owner_all);
  ASSERT_TRUE(found);
  bool listed = false;
  for (const workflow::SourceFile& file : found->files) {
    if (file.name == "b") {
      listed = true;
      EXPECT_EQ(workflow::SourceFile::Kind::kUnlistable, file.kind);
      EXPECT_TRUE(file.error);
    }
  }
  EXPECT_TRUE(listed);
}

TEST(IsSourcePDF, SelectsByNameAndType) {
  struct Case {
    const char* name;
    bool directory;
    bool taken;
    bool takenWithOutputsElsewhere;
  };
  const Case cases[] = {
      {"report.pdf", false, true, true},
      {"SCAN.PDF", false, true, true},
      {"minutes.Pdf", false, true, true},
      {"fixed.pdf", false, true, true},
      {".pdf", false, true, true},
      {"report_fixed.pdf", false, false, true},
      {"Report_FIXED.PDF", false, false, true},
      {"memo_Needs-Review.pdf", false, false, true},
      {"_fixed.pdf", false, false, true},
      {"_needs-review.pdf", false, false, true},
      {"report.pdf.bak", false, false, false},
      {"pdf", false, false, false},
      {"old.pdf", true, false, false},
      {".tagmend-42.pdf", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.taken, workflow::isSourcePDF(c.name, c.directory));
    EXPECT_EQ(c.takenWithOutputsElsewhere, workflow::isSourcePDF(c.name, c.directory, true));
  }
}

}  // namespace
