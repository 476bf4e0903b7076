#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "platform/whole_file.h"
#include "support/fakes.h"
#include "support/process.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using testsupport::TempDir;

#ifdef _WIN32
const std::string kSep = "\\";
#else
const std::string kSep = "/";
#endif

std::string readAll(platform::File& file) {
  std::string out;
  char buf[7];
  for (;;) {
    base::Result<std::size_t> got = file.read(buf, sizeof buf);
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

// A finished file, written and flushed under a temporary name, takes a new name that nothing
// else has, and is read back under it.
TEST(RealFiles, NamesOnlyNewFilesAndReadsThemBack) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  const std::string path = dir.file("Prüfung – ü.pdf");
  bool first = true;
  for (const char* content : {"%PDF-1.7 first", "%PDF-1.7 second"}) {
    std::string temp;
    auto file = files.createTemp(dir.path(), ".tagmend-", ".pdf", &temp);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_FALSE((*file)->write(content, std::strlen(content)));
    EXPECT_FALSE((*file)->sync());
    EXPECT_FALSE((*file)->close());
    EXPECT_FALSE((*file)->close());
    base::Error moved = files.moveNoReplace(temp, path);
    if (first) {
      EXPECT_FALSE(moved) << moved.message();
    } else {
      EXPECT_EQ("open " + path + ": file exists", moved.message());
      EXPECT_FALSE(files.remove(temp));
    }
    first = false;
  }
  EXPECT_EQ(std::vector<std::string>{"Prüfung – ü.pdf"}, testsupport::namesIn(dir.path()));

  auto file = files.openRead(path);
  ASSERT_TRUE(file) << file.error().message();
  base::Result<platform::FileInfo> info = (*file)->stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);
  EXPECT_EQ(14, info->size);
  EXPECT_EQ("%PDF-1.7 first", readAll(**file));
}

#ifndef _WIN32
// The calls that tests/support/file_calls.cpp refuses, for the life of the object.
class RefusedCalls {
 public:
  explicit RefusedCalls(const char* list) { ::setenv("TAGMEND_TEST_REFUSED_CALLS", list, 1); }
  ~RefusedCalls() { ::unsetenv("TAGMEND_TEST_REFUSED_CALLS"); }
  RefusedCalls(const RefusedCalls&) = delete;
  RefusedCalls& operator=(const RefusedCalls&) = delete;
};

// The output's name comes from a hard link, else, on a file system without them, from a
// rename that refuses to replace, else from nothing: never from a copy into that name, and
// never over anything that already has it.
TEST(RealFiles, NameAFileByLinkElseByARenameThatNeverReplaces) {
  enum Existing { kNothing, kFile, kDanglingLink };
  enum Outcome { kPublished, kExists, kUnsafe, kDenied };
  struct Case {
    const char* refused;
    Existing existing;
    Outcome want;
  };
  const Case cases[] = {
      {"", kNothing, kPublished},
      {"", kFile, kExists},
      {"", kDanglingLink, kExists},
      {"renameat2=EINVAL", kNothing, kPublished},  // a link comes first
      {"link=EPERM", kNothing, kPublished},
      {"link=EMLINK", kNothing, kPublished},
      {"link=ENOSYS", kNothing, kPublished},
      {"link=EOPNOTSUPP", kNothing, kPublished},
      {"link=EPERM", kFile, kExists},
      {"link=EPERM", kDanglingLink, kExists},
      {"link=EPERM,renameat2=EINVAL", kNothing, kUnsafe},
      {"link=EOPNOTSUPP,renameat2=ENOSYS", kNothing, kUnsafe},
      {"link=EACCES", kNothing, kDenied},  // a refusal of the name itself is final
      {"link=EPERM,renameat2=EACCES", kNothing, kDenied},
  };
  platform::SystemRandom random;
  platform::RealFiles files{random};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "refused: " << c.refused << ", existing: " << c.existing);
    TempDir dir;
    std::string temp;
    auto file = files.createTemp(dir.path(), ".tagmend-", ".pdf", &temp);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_FALSE((*file)->write("%PDF-1.7 artifact", 17));
    ASSERT_FALSE((*file)->close());
    const std::string output = dir.file("out.pdf");
    if (c.existing == kFile) dir.write("out.pdf", "earlier");
    if (c.existing == kDanglingLink) {
      ASSERT_EQ(0, ::symlink(dir.file("elsewhere.pdf").c_str(), output.c_str()));
    }
    base::Error err;
    {
      RefusedCalls refused(c.refused);
      err = files.moveNoReplace(temp, output);
    }
    const std::string tempName = temp.substr(dir.path().size() + 1);
    switch (c.want) {
      case kPublished:
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(std::vector<std::string>{"out.pdf"}, testsupport::namesIn(dir.path()));
        EXPECT_EQ("%PDF-1.7 artifact", testsupport::readFile(output));
        break;
      case kExists:
        EXPECT_EQ("open " + output + ": file exists", err.message());
        EXPECT_EQ((std::vector<std::string>{tempName, "out.pdf"}),
                  testsupport::namesIn(dir.path()));
        if (c.existing == kFile) {
          EXPECT_EQ("earlier", testsupport::readFile(output));
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere.pdf")));
        break;
      case kUnsafe:
        EXPECT_EQ("rename " + output +
                      ": the file system cannot publish a file without the risk of replacing "
                      "another; nothing was saved",
                  err.message());
        EXPECT_EQ(std::vector<std::string>{tempName}, testsupport::namesIn(dir.path()));
        break;
      case kDenied:
        EXPECT_EQ("open " + output + ": permission denied", err.message());
        EXPECT_EQ(std::vector<std::string>{tempName}, testsupport::namesIn(dir.path()));
        break;
    }
  }
}
#endif

TEST(RealFiles, MakesTemporaryFilesByPatternAndRemovesThem) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  std::string first, second;
  auto a = files.createTemp(dir.path(), ".tagmend-", ".pdf", &first);
  auto b = files.createTemp(dir.path(), ".tagmend-", ".pdf", &second);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(first, second);
  const std::string prefix = dir.path() + kSep + ".tagmend-";
  for (const std::string& path : {first, second}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(0u, path.rfind(prefix, 0));
    std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_TRUE(
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(".pdf", path.substr(path.size() - 4));
  }
  ASSERT_FALSE((*a)->write("artifact", 8));
  EXPECT_FALSE((*a)->close());
  EXPECT_EQ("artifact", testsupport::readFile(first).value_or(""));

  EXPECT_FALSE(files.remove(first));
  EXPECT_FALSE(testsupport::readFile(first));
  (*b)->close();
  EXPECT_FALSE(files.remove(second));
  auto left = files.listDir(dir.path());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(RealFiles, ListsEntriesWithTheirOwnType) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  dir.write("b.pdf", "b");
  dir.write("Ärger.PDF", "a");
  // A leading dot hides a name from ls, not from the user's file manager or from a batch.
  dir.write(".dot.pdf", "d");
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub.pdf")));
  auto entries = files.listDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) {
    names.push_back(e.name + (e.directory ? " (directory)" : "") + (e.hidden ? " (hidden)" : ""));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{".dot.pdf", "b.pdf", "sub.pdf (directory)", "Ärger.PDF"}),
            names);
}

// A name in use is no new name, but it fits; a name too long for the file system is neither.
TEST(RealFiles, TellsANameInUseFromOneThatDoesNotFit) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  const std::string taken = dir.write("taken.pdf", "t");
  const std::string unused = dir.file("unused.pdf");
  const std::string tooLong = dir.file(std::string(252, 'n') + ".pdf");

  EXPECT_EQ("open " + taken + ": file exists", files.checkNewName(taken).message());
  EXPECT_FALSE(files.checkNameFits(taken));
  EXPECT_FALSE(files.checkNewName(unused));
  EXPECT_FALSE(files.checkNameFits(unused));
  base::Error fits = files.checkNameFits(tooLong);
  ASSERT_TRUE(fits);
  EXPECT_EQ(0u, fits.message().rfind("open " + tooLong + ": ", 0)) << fits.message();
  EXPECT_EQ(fits.message(), files.checkNewName(tooLong).message());
  EXPECT_EQ((std::vector<std::string>{"taken.pdf"}), testsupport::namesIn(dir.path()));
}

TEST(RealFiles, ReportsMissingPathsWithTheSystemsReason) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  const std::string missing = dir.file("missing");
  const std::string reason = ": no such file or directory";

  auto opened = files.openRead(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ("open " + missing + reason, opened.error().message());

  auto listed = files.listDir(missing);
  ASSERT_FALSE(listed);
  EXPECT_EQ("open " + missing + reason, listed.error().message());

  base::Error removed = files.remove(missing);
  ASSERT_TRUE(removed);
  EXPECT_EQ("remove " + missing + reason, removed.message());

  std::string path;
  auto temp = files.createTemp(missing, ".tagmend-", ".pdf", &path);
  ASSERT_FALSE(temp);
  EXPECT_EQ("open " + missing + kSep + ".tagmend-*.pdf" + reason, temp.error().message());
}

TEST(RealFiles, OpensADirectoryAsADirectory) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  auto opened = files.openRead(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  base::Result<platform::FileInfo> info = (*opened)->stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->directory);
  EXPECT_FALSE(info->regular);
}

// The program's arguments reach it as UTF-8 text, and it opens files by such names.
// What a kill leaves of replaceWhole, a temporary file with the whole new content, goes with
// the next removeAbandoned; the temporary file of a replaceWhole still under way stays, and
// so does every file named otherwise.
TEST(ReplaceWhole, LeavesNoTemporaryFileButToAKill) {
  TempDir dir;
  testsupport::OfflinePlatform p;
  const std::string path = dir.file("settings.yaml");
  dir.write("settings.yaml", "old");
  // A second run clears abandoned files while this one is about to rename its own.
  class ClearingBeforeTheRename : public testsupport::ForwardingFiles {
   public:
    ClearingBeforeTheRename(platform::Files& inner, platform::Platform& os)
        : ForwardingFiles(inner), os_(os) {}
    base::Error replace(const std::string& from, const std::string& to) override {
      platform::removeAbandoned(os_, to, ".s-", ".yaml");
      kept = testsupport::readFile(from).value_or("");
      return inner_.replace(from, to);
    }
    std::string kept;

   private:
    platform::Platform& os_;
  } clearing(p.files, p.os);
  platform::Platform os{clearing, p.env, p.clock, p.http, p.random};
  ASSERT_FALSE(platform::replaceWhole(os, path, "new", ".s-", ".yaml"));
  EXPECT_EQ("new", clearing.kept);
  EXPECT_EQ("new", testsupport::readFile(path));
  EXPECT_EQ(std::vector<std::string>{"settings.yaml"}, testsupport::namesIn(dir.path()));

  const std::vector<std::string> others = {".s-.yaml", ".s-12a.yaml", ".s-1.yaml.bak",
                                           ".s-1.pdf", "x.s-1.yaml",  ".s-12345678901.yaml"};
  for (const std::string& name : others) dir.write(name, "api_key: kept");
  dir.write(".s-4242.yaml", "api_key: left by a kill");
  dir.write(".s-0.yaml", "api_key: left by a kill");
  ASSERT_TRUE(std::filesystem::create_directory(dir.file(".s-7.yaml")));
  platform::removeAbandoned(p.os, path, ".s-", ".yaml");
  std::vector<std::string> want = others;
  want.push_back(".s-7.yaml");
  want.push_back("settings.yaml");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, testsupport::namesIn(dir.path()));
}

// The temporary file of replaceWhole is the user's alone before its first byte is written.
TEST(RealFiles, MakeAPrivateTemporaryFilePrivateFromItsCreation) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  std::string temp;
  base::Result<std::unique_ptr<platform::File>> file =
      files.createPrivateTemp(dir.path(), ".p-", ".yaml", &temp);
  ASSERT_TRUE(file) << file.error().message();
  base::Result<platform::Ownership> ownership = files.ownership(temp);
  ASSERT_TRUE(ownership) << ownership.error().message();
  EXPECT_FALSE(ownership->otherOwner);
  EXPECT_FALSE(ownership->othersMayWrite);
#ifndef _WIN32
  EXPECT_EQ(0600u, ownership->mode);
#endif
  EXPECT_FALSE((*file)->close());
  EXPECT_FALSE(files.remove(temp));
}

TEST(TagmendProgram, TakesNonASCIIArgumentsAndFileNames) {
  TempDir dir;
  const std::string missing = dir.file("Größe – ü.pdf");
  testsupport::RunResult r =
      // A key that no temporary path can hold, so redaction leaves the message alone.
      testsupport::runTagmend({"--key", "key_9", "--api-url", "http://127.0.0.1:9", missing}, {},
                              "", dir.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("tagmend: open " + missing + ": no such file or directory\n", r.err);
}

}  // namespace
