#include "base/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(IsAbsPath, PosixAndWindowsRules) {
  struct Case {
    const char* path;
    bool posix;
    bool windows;
  };
  const Case cases[] = {
      {"/tmp/a.pdf", true, false},
      {"\\\\server\\share\\a.pdf", false, true},
      {"//server/share/a.pdf", true, true},
      {"\\\\?\\C:\\a.pdf", false, true},
      {"C:\\Docs\\a.pdf", false, true},
      {"c:/Docs/a.pdf", false, true},
      {"C:a.pdf", false, false},
      {"C:", false, false},
      {"\\Docs\\a.pdf", false, false},
      {"Docs/a.pdf", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.posix, base::isAbsPathPosix(c.path));
    EXPECT_EQ(c.windows, base::isAbsPathWindows(c.path));
  }
}

TEST(JoinPath, CleansTheResult) {
  struct Case {
    const char* dir;
    const char* name;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {"in", "a.pdf", "in/a.pdf", "in\\a.pdf"},
      {"in/", "a.pdf", "in/a.pdf", "in\\a.pdf"},
      {"./in//", "a.pdf", "in/a.pdf", "in\\a.pdf"},
      {".", "a.pdf", "a.pdf", "a.pdf"},
      {"/", "a.pdf", "/a.pdf", "\\a.pdf"},
      {"a/../b", "c.pdf", "b/c.pdf", "b\\c.pdf"},
      {"../in", "a.pdf", "../in/a.pdf", "..\\in\\a.pdf"},
      {"C:\\Docs\\", "a.pdf", "C:\\Docs\\/a.pdf", "C:\\Docs\\a.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(c.posix, base::joinPathPosix(c.dir, c.name));
    EXPECT_EQ(c.windows, base::joinPathWindows(c.dir, c.name));
  }
}

TEST(DirAndBaseName, SplitAtTheLastSeparator) {
  struct Case {
    const char* path;
    const char* dirPosix;
    const char* basePosix;
    const char* dirWindows;
    const char* baseWindows;
  };
  const Case cases[] = {
      {"out.pdf", ".", "out.pdf", ".", "out.pdf"},
      {"dir/out.pdf", "dir", "out.pdf", "dir", "out.pdf"},
      {"/abs/dir/out.pdf", "/abs/dir", "out.pdf", "\\abs\\dir", "out.pdf"},
      {"a\\b.pdf", ".", "a\\b.pdf", "a", "b.pdf"},
      {"C:\\x.pdf", ".", "C:\\x.pdf", "C:\\", "x.pdf"},
      {"/x.pdf", "/", "x.pdf", "\\", "x.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.dirPosix, base::dirNamePosix(c.path));
    EXPECT_EQ(c.basePosix, base::baseNamePosix(c.path));
    EXPECT_EQ(c.dirWindows, base::dirNameWindows(c.path));
    EXPECT_EQ(c.baseWindows, base::baseNameWindows(c.path));
  }
}

}  // namespace
