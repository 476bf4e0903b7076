/*
 * Checks path functions that work on text alone, in a POSIX and a Windows version that both run on
 * whatever host builds the tests. The tables feed one spelling to each version, so a row shows
 * where the two rules part: a backslash is an ordinary character to POSIX and a separator to
 * Windows. The later tests cover Windows matters that have no POSIX twin, such as device names,
 * streams, wildcards and quoted folders. The tests share no state, so a row can be added or moved
 * without touching the others.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// POSIX asks only for a leading slash, so "//server/share/a.pdf" is absolute under both rules.
// Windows needs a volume and a root: "C:a.pdf" hangs on the current directory of drive C and
// "\Docs\a.pdf" on the current drive, so both count as relative.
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
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which row failed.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.posix, base::isAbsPathPosix(c.path));
    EXPECT_EQ(c.windows, base::isAbsPathWindows(c.path));
  }
}

// The join also cleans the text without asking the file system: "a/../b" becomes "b", while the
// ".." in "../in" stays because nothing stands before it to cancel. To POSIX "C:\Docs\" is one
// plain name, hence the slash added after its backslash.
TEST(JoinPath, CleansTheResult) {
  struct Case {
    const char* dir;
    const char* name;
    const char* posix;
    const char* windows;
  };
  // Only a single letter before the colon makes a drive, so "sub:" gets a separator where "C:"
  // gets none. "//?/C:/in" shows both cleanings at once: POSIX folds the double slash into one,
  // while Windows reads the verbatim prefix and writes it with backslashes.
  const Case cases[] = {
      {"in", "a.pdf", "in/a.pdf", "in\\a.pdf"},
      {"in/", "a.pdf", "in/a.pdf", "in\\a.pdf"},
      {"./in//", "a.pdf", "in/a.pdf", "in\\a.pdf"},
      {".", "a.pdf", "a.pdf", "a.pdf"},
      {"/", "a.pdf", "/a.pdf", "\\a.pdf"},
      {"a/../b", "c.pdf", "b/c.pdf", "b\\c.pdf"},
      {"../in", "a.pdf", "../in/a.pdf", "..\\in\\a.pdf"},
      {"C:\\Docs\\", "a.pdf", "C:\\Docs\\/a.pdf", "C:\\Docs\\a.pdf"},
      // A bare drive is its current directory: the name follows without a separator.
      {"C:", "a.pdf", "C:/a.pdf", "C:a.pdf"},
      {"c:", "..\\a.pdf", "c:/..\\a.pdf", "c:..\\a.pdf"},
      {"C:", "\\a.pdf", "C:/\\a.pdf", "C:\\a.pdf"},
      {"C:.", "a.pdf", "C:./a.pdf", "C:a.pdf"},
      {"C:\\", "a.pdf", "C:\\/a.pdf", "C:\\a.pdf"},
      {"C:/", "a.pdf", "C:/a.pdf", "C:\\a.pdf"},
      {"sub:", "a.pdf", "sub:/a.pdf", "sub:\\a.pdf"},
      // Device and verbatim paths keep their prefix.
      {"\\\\.\\Z:\\dir", "a.pdf", "\\\\.\\Z:\\dir/a.pdf", "\\\\.\\Z:\\dir\\a.pdf"},
      {"\\\\?\\C:\\", "a.pdf", "\\\\?\\C:\\/a.pdf", "\\\\?\\C:\\a.pdf"},
      {"//?/C:/in", "a.pdf", "/?/C:/in/a.pdf", "\\\\?\\C:\\in\\a.pdf"},
      {"\\\\server\\share", "a.pdf", "\\\\server\\share/a.pdf", "\\\\server\\share\\a.pdf"},
  };
  for (const Case& c : cases) {
    // Several rows share the folder "C:", so the trace needs the name as well to tell them apart.
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(c.posix, base::joinPathPosix(c.dir, c.name));
    EXPECT_EQ(c.windows, base::joinPathWindows(c.dir, c.name));
  }
}

// A path without a separator has the folder ".". A root keeps its separator, since "C:" without it
// would mean the drive's current directory; that directory is written "C:." for "C:x.pdf".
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
      {"C:x.pdf", ".", "C:x.pdf", "C:.", "x.pdf"},
      {"C:sub\\x.pdf", ".", "C:sub\\x.pdf", "C:sub", "x.pdf"},
      {"\\\\server\\share\\x.pdf", ".", "\\\\server\\share\\x.pdf", "\\\\server\\share\\", "x.pdf"},
      // The device namespace and verbatim paths: the prefix and the drive or device after it
      // are the volume, kept whole.
      {"\\\\.\\Z:\\dir\\out.pdf", ".", "\\\\.\\Z:\\dir\\out.pdf", "\\\\.\\Z:\\dir", "out.pdf"},
      {"\\\\?\\Z:\\dir\\out.pdf", ".", "\\\\?\\Z:\\dir\\out.pdf", "\\\\?\\Z:\\dir", "out.pdf"},
      {"\\\\?\\C:\\out.pdf", ".", "\\\\?\\C:\\out.pdf", "\\\\?\\C:\\", "out.pdf"},
      {"//./Z:/dir/out.pdf", "/Z:/dir", "out.pdf", "//./Z:\\dir", "out.pdf"},
      {"\\\\.\\pipe\\x.pdf", ".", "\\\\.\\pipe\\x.pdf", "\\\\.\\pipe\\", "x.pdf"},
      {"\\\\?\\UNC\\server\\share\\dir\\x.pdf", ".", "\\\\?\\UNC\\server\\share\\dir\\x.pdf",
       "\\\\?\\UNC\\server\\share\\dir", "x.pdf"},
      {"\\\\.\\unc\\server\\share\\x.pdf", ".", "\\\\.\\unc\\server\\share\\x.pdf",
       "\\\\.\\unc\\server\\share\\", "x.pdf"},
      {"\\\\?\\Z:\\a\\..\\b\\out.pdf", ".", "\\\\?\\Z:\\a\\..\\b\\out.pdf", "\\\\?\\Z:\\b",
       "out.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.dirPosix, base::dirNamePosix(c.path));
    EXPECT_EQ(c.basePosix, base::baseNamePosix(c.path));
    EXPECT_EQ(c.dirWindows, base::dirNameWindows(c.path));
    EXPECT_EQ(c.baseWindows, base::baseNameWindows(c.path));
  }
}

// Two leading separators of either kind, even mixed as in "\/server", are enough for a yes. The
// one way out is the verbatim prefix followed by a drive letter, a colon and a separator:
// "\\?\C:\Docs\a.pdf" passes, but "\\?\C:" and "\\?\C:a.pdf" do not. The same text gets the same
// answer on a POSIX host, where "/tmp/a.pdf" passes with its single slash.
TEST(IsNetworkOrDevicePath, SameRuleOnEveryHost) {
  struct Case {
    const char* path;
    bool refused;
  };
  const Case cases[] = {
      {"\\\\server\\share\\a.pdf", true},
      {"//server/share/a.pdf", true},
      {"\\\\server", true},
      {"\\\\?\\UNC\\server\\share\\a.pdf", true},
      {"\\\\.\\UNC\\server\\share\\a.pdf", true},
      {"\\\\.\\C:\\a.pdf", true},
      {"//./C:/a.pdf", true},
      {"\\\\.\\pipe\\tagmend", true},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\a.pdf", true},
      {"\\\\?\\Volume{0e5b6b3c-1d2f-4a5b-9c8d-7e6f5a4b3c2d}\\a.pdf", true},
      {"\\\\?\\C:", true},
      {"\\\\?\\C:a.pdf", true},
      {"\\\\?\\", true},
      {"\\/server/share", true},
      {"\\\\?\\C:\\Docs\\a.pdf", false},
      {"//?/c:/Docs/a.pdf", false},
      {"C:\\Docs\\a.pdf", false},
      {"C:/Docs/a.pdf", false},
      {"/tmp/a.pdf", false},
      {"\\Docs\\a.pdf", false},
      {"a.pdf", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.refused, base::isNetworkOrDevicePath(c.path));
  }
}

// A share named in the text, in each of its spellings, has one UNC form; device paths and
// local ones have none.
TEST(UncFormWindows, NamesTheShareOfEachSpelling) {
  struct Case {
    const char* path;
    const char* unc;  // nullptr: none
  };
  // "\\.hidden\share" names a server, because the device prefix needs a separator right after the
  // dot. "\\.\UNC\server\share\a.pdf" has no UNC form here although isNetworkOrDevicePath says yes
  // to it, so the two functions do not answer the same question. A missing server name, as in
  // "\\?\UNC" or after three backslashes, gives none.
  const Case cases[] = {
      {"\\\\server\\share\\docs\\a.pdf", "\\\\server\\share\\docs\\a.pdf"},
      {"//server/share/docs/a.pdf", "\\\\server\\share\\docs\\a.pdf"},
      {"\\/server/share", "\\\\server\\share"},
      {"\\\\?\\UNC\\server\\share\\a.pdf", "\\\\server\\share\\a.pdf"},
      {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
      {"\\\\.hidden\\share\\a.pdf", "\\\\.hidden\\share\\a.pdf"},
      {"\\\\.\\UNC\\server\\share\\a.pdf", nullptr},
      {"\\\\?\\C:\\Docs\\a.pdf", nullptr},
      {"\\\\.\\pipe\\tagmend", nullptr},
      {"\\\\?\\UNC", nullptr},
      {"\\\\\\server", nullptr},
      {"C:\\Docs\\a.pdf", nullptr},
      {"\\Docs\\a.pdf", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<std::string> unc = base::uncFormWindows(c.path);
    if (c.unc == nullptr) {
      // The streamed part is evaluated only when the expectation fails, which is when unc holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(unc) << *unc;
    } else {
      EXPECT_EQ(c.unc, unc.value_or("(none)"));
    }
  }
}

// The device test looks at the last component up to its first dot or colon, without trailing
// spaces and in any case of letters: "nul  .pdf" is the device nul, " con.pdf" with its leading
// space is a file. The two answers are independent, as "PRN." shows by being true for both.
TEST(WindowsNameRules, DeviceNamesAndDroppedEnds) {
  struct Case {
    const char* path;
    bool device;
    bool droppedEnd;
  };
  // The bytes C2 B9 and C2 B3 are the superscript digits 1 and 3 in UTF-8, which Windows takes as
  // port numbers; C2 B4 is an accent and therefore a near miss. A verbatim prefix does not exempt
  // a name, and "CON" as a folder does not make the file in it a device. An empty last component,
  // as in "C:\x\", is neither.
  const Case cases[] = {
      {"C:\\x\\CON", true, false},
      {"C:\\x\\con.pdf", true, false},
      {"C:\\x\\Nul.tar.gz", true, false},
      {"C:\\x\\aux", true, false},
      {"C:\\x\\PRN.", true, true},
      {"C:\\x\\nul ", true, true},
      {"C:\\x\\nul  .pdf", true, false},
      {"C:\\x\\COM1.pdf", true, false},
      {"C:\\x\\com9", true, false},
      {"C:\\x\\LPT1:", true, false},
      {"C:\\x\\lpt5.pdf", true, false},
      {"C:\\x\\CONIN$", true, false},
      {"C:\\x\\conout$.pdf", true, false},
      {"C:\\x\\COM\xC2\xB9.pdf", true, false},
      {"C:\\x\\lpt\xC2\xB3", true, false},
      {"\\\\?\\C:\\x\\aux", true, false},
      {"//?/C:/x/NUL.pdf", true, false},
      {"C:nul", true, false},
      {"C:/x/COM2", true, false},
      {"/tmp/con.pdf", true, false},
      // Near misses are files.
      {"C:\\x\\COM0.pdf", false, false},
      {"C:\\x\\COM10.pdf", false, false},
      {"C:\\x\\COM.pdf", false, false},
      {"C:\\x\\com\xC2\xB4.pdf", false, false},
      {"C:\\x\\LPT", false, false},
      {"C:\\x\\console.pdf", false, false},
      {"C:\\x\\nullable.pdf", false, false},
      {"C:\\x\\my con.pdf", false, false},
      {"C:\\x\\ con.pdf", false, false},
      {"C:\\x\\CON\\out.pdf", false, false},
      {"C:\\x\\report.pdf", false, false},
      {"C:\\x\\report.pdf.", false, true},
      {"C:\\x\\report.pdf ", false, true},
      {"\\\\?\\C:\\x\\o.pdf.", false, true},
      {"C:\\x\\.pdf", false, false},
      {"C:\\x\\", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.device, base::isDeviceNameWindows(c.path));
    EXPECT_EQ(c.droppedEnd, base::endsInDotOrSpaceWindows(c.path));
  }
}

// What the Windows argument rule makes of a folder that ends in a backslash before its closing
// quote, and the words the program reads back from it.
TEST(DirectoryWordsWindows, SplitsTheSwallowedWordsBackOff) {
  struct Case {
    const char* typed;  // as it reaches the program after the argument rule
    std::vector<std::string> words;
  };
  // In "D:\Scans 2027\" --parallel 8 the backslash escapes the closing quote, so the rest of the
  // line lands in the same argument. The quote left in the text marks the spot: what stands before
  // it gets its backslash back and keeps its spaces, what follows is split at runs of spaces and
  // tabs. Without a quote the text stays one word.
  const Case cases[] = {
      {"D:\\Scans", {"D:\\Scans"}},
      {"D:\\Scans\\", {"D:\\Scans\\"}},
      // "C:\My Scans\"
      {"C:\\My Scans\"", {"C:\\My Scans\\"}},
      // "D:\Scans 2027\" --parallel 8
      {"D:\\Scans 2027\" --parallel 8", {"D:\\Scans 2027\\", "--parallel", "8"}},
      // "D:\" --dry-run  --max-credits\t3
      {"D:\" --dry-run  --max-credits\t3", {"D:\\", "--dry-run", "--max-credits", "3"}},
      {"\\\\?\\D:\\x\" --dry-run", {"\\\\?\\D:\\x\\", "--dry-run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(c.words, base::directoryWordsWindows(c.typed));
  }
}

// The question mark in the prefix "\\?\" is no wildcard, so the search has to start behind it; a
// star later in the same path still counts.
TEST(HoldsWildcardWindows, FindsStarsAndQuestionMarksPastTheLongPathPrefix) {
  struct Case {
    const char* path;
    bool wildcard;
  };
  const Case cases[] = {
      {"*.pdf", true},
      {"C:\\Scans\\*", true},
      {"report?.pdf", true},
      {"\\\\?\\C:\\Scans\\*.pdf", true},
      {"\\\\?\\C:\\Scans\\a.pdf", false},
      {"\\\\.\\C:\\Scans\\a.pdf", false},
      {"C:\\Scans\\a.pdf", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.wildcard, base::holdsWildcardWindows(c.path));
  }
}

// NTFS writes a name with a colon after the drive's into a stream of the file before the colon.
TEST(WindowsNameRules, StreamNames) {
  struct Case {
    const char* path;
    bool stream;
  };
  // The drive's own colon is passed over once, so "C:a.pdf" is no stream but "C:a.pdf:s" is. A
  // colon in a folder counts too, as in "C:\x:y\a.pdf", so looking at the last component alone
  // would not do.
  const Case cases[] = {
      {"C:\\x\\a.pdf:hidden", true},
      {"C:\\x\\a.pdf::$DATA", true},
      {"c:/x/a:b.pdf", true},
      {"\\\\?\\C:\\x\\a.pdf:s", true},
      {"C:a.pdf:s", true},
      {"C:\\x:y\\a.pdf", true},
      {"C:\\x\\a.pdf", false},
      {"c:/x/a.pdf", false},
      {"\\\\?\\C:\\x\\a.pdf", false},
      {"C:a.pdf", false},
      {"C:", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.stream, base::namesStreamWindows(c.path));
  }
}

}  // namespace
