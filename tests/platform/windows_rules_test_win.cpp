// The Windows forms of the rules that depend on the host system.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/config.h"
#include "cli/run_cli.h"
#include "mcp/folders.h"
#include "mcp/tool_call.h"
#include "platform/files.h"
#include "platform/win_text.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/streams.h"

namespace {

using testsupport::TempDir;

TEST(LoadConfigOnWindows, ReadsTheFileInUserProfileOnly) {
  TempDir profile, home;
  profile.write(".tagmend.yaml", "api_key: from-profile\n");
  home.write(".tagmend.yaml", "api_key: from-home\n");
  testsupport::OfflinePlatform p;
  p.env.set("HOME", home.path());
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);
  p.env.set("USERPROFILE", "");
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);
  p.env.set("USERPROFILE", profile.path());
  EXPECT_EQ("from-profile", cli::loadConfig(p.os, "", "").APIKey);
}

// A share named in the path leads off the machine in its UNC form; a path on a local drive
// stays. (A mapped drive: the end-to-end checks, which give Wine one.)
TEST(RemotePathOnWindows, NamesSharesAndLeavesLocalDrives) {
  std::optional<platform::RemotePath> share = platform::remotePath("//server/share/a.pdf");
  ASSERT_TRUE(share);
  EXPECT_EQ("\\\\server\\share\\a.pdf", share->unc);
  for (const char* local :
       {"C:\\Docs\\a.pdf", "c:/Docs/a.pdf", "\\\\?\\C:\\Docs\\a.pdf", "\\\\.\\pipe\\tagmend"}) {
    SCOPED_TRACE(local);
    EXPECT_FALSE(platform::remotePath(local));
  }
}

TEST(ToolCallOnWindows, TakesOnlyDriveRootedPathsAsAbsolute) {
  testsupport::OfflinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  base::Config config;
  config.APIKey = "k";
  config.BaseURL = "http://127.0.0.1:9/api";
  mcp::CreditLimit credits;
  mcp::Folders folders;
  mcp::Allowance allowance{credits, folders};
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"C:\\Docs\\a.pdf", true}, {"c:/Docs/a.pdf", true},  {"\\\\?\\C:\\Docs\\a.pdf", true},
      {"/tmp/a.pdf", false},     {"\\Docs\\a.pdf", false}, {"C:a.pdf", false},
      {"a.pdf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string args = nlohmann::json{{"output_path", c.path}, {"job_id", "J"}}.dump();
    base::Result<base::Value> r =
        mcp::toolCall(ctx, config, *mcp::findTool("download_pdf"), args, allowance);
    ASSERT_FALSE(r);
    // An absolute path gets as far as reading the job, which the refusing transport fails.
    // (Shares and device paths, absolute too, are refused as such: tests/mcp.)
    if (c.absolute) {
      EXPECT_NE("output_path must be an absolute local path", r.error().message());
    } else {
      EXPECT_EQ("output_path must be an absolute local path", r.error().message());
    }
  }
}

// The process's current directory, set for the life of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& path) {
    wchar_t previous[32768];
    DWORD n = GetCurrentDirectoryW(32768, previous);
    previous_.assign(previous, n);
    EXPECT_TRUE(SetCurrentDirectoryW(platform::widen(path).c_str()));
  }
  ~CurrentDirectory() { SetCurrentDirectoryW(previous_.c_str()); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::wstring previous_;
};

// The folder rule with the forms Windows gives one path: letter case, short names, either
// separator, the extended-length prefix and dots are all one folder; a folder whose name
// begins like the one allowed and a stream of a file are not.
TEST(FolderRuleOnWindows, ResolvesEveryFormOfAPathBeforeJudgingIt) {
  TempDir tree;
  const std::string in = tree.file("Allowed PDFs Folder");
  ASSERT_TRUE(CreateDirectoryW(platform::widen(in).c_str(), nullptr));
  ASSERT_TRUE(
      CreateDirectoryW(platform::widen(tree.file("Allowed PDFs Folder2")).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(platform::widen(tree.file("Other")).c_str(), nullptr));
  const std::string report = tree.write("Allowed PDFs Folder\\LongReportName2024.pdf", "%PDF-");
  wchar_t shortPath[MAX_PATH];
  DWORD n = GetShortPathNameW(platform::widen(report).c_str(), shortPath, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  const std::string shortReport = platform::narrow(shortPath);
  ASSERT_EQ(std::string::npos, shortReport.find("Allowed PDFs Folder")) << shortReport;
  std::string upper = in, lower = in, slashes = in;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char& c : slashes) c = c == '\\' ? '/' : c;

  platform::SystemRandom random;
  platform::RealFiles files{random};
  testsupport::FakeEnv env;
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {report, true},
      {shortReport, true},
      {platform::dirName(shortReport) + "\\new.pdf", true},
      {upper + "\\LONGREPORTNAME2024.PDF", true},
      {lower + "\\new.pdf", true},
      {slashes + "/sub/new.pdf", true},
      {"\\\\?\\" + in + "\\new.pdf", true},
      {in + "\\sub\\..\\new.pdf", true},
      {in + "\\..\\Other\\new.pdf", false},
      {in + "/../Other/new.pdf", false},
      {tree.file("Other\\new.pdf"), false},
      {tree.file("Allowed PDFs Folder2\\new.pdf"), false},
      {report + ":hidden", false},
      {in + "\\new.pdf:hidden", false},
  };
  for (const std::string& named : {in, lower + "\\", platform::dirName(shortReport)}) {
    SCOPED_TRACE("allowed: " + named);
    env.set(mcp::kFoldersVariable, "C:\\Elsewhere;" + named);
    base::Result<mcp::Folders> folders = mcp::Folders::from(env, {});
    ASSERT_TRUE(folders) << folders.error().message();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(c.inside, !folders->check(files, c.path, "file_path"));
    }
  }
  // The folders of the variable are separated by ";", as PATH's are.
  env.set(mcp::kFoldersVariable, in + ":" + tree.file("Other"));
  EXPECT_FALSE(mcp::Folders::from(env, {}));
}

// A share is reached only inside a folder the tools may use that names it, in any of its UNC
// spellings; elsewhere on the share, on another server, or with no folder named, the path is
// refused before anything opens it. (This server does not exist: where the share is named,
// the folder rule's own resolution has the last word.)
TEST(FolderRuleOnWindows, ReachesAShareOnlyWhereAFolderNamesIt) {
  platform::SystemRandom random;
  platform::RealFiles files{random};
  const std::string notLocal = "file_path must be a local path, not a network or device path";
  struct Case {
    const char* folders;  // TAGMEND_MCP_FOLDERS; null: none
    const char* path;
    bool reached;  // passed on to the folder rule
  };
  const Case cases[] = {
      {nullptr, "\\\\fileserver\\docs\\a.pdf", false},
      {"C:\\Scans", "\\\\fileserver\\docs\\a.pdf", false},
      {"\\\\fileserver\\docs", "\\\\fileserver\\docs\\a.pdf", true},
      {"\\\\fileserver\\docs", "//FileServer/Docs/2020/a.pdf", true},
      {"\\\\fileserver\\docs", "\\\\?\\UNC\\fileserver\\docs\\a.pdf", true},
      {"\\\\fileserver\\docs\\public", "\\\\fileserver\\docs\\private\\a.pdf", false},
      {"\\\\fileserver\\docs", "\\\\fileserver\\docs2\\a.pdf", false},
      {"\\\\fileserver\\docs", "\\\\otherserver\\docs\\a.pdf", false},
      {"\\\\fileserver\\docs", "\\\\.\\pipe\\docs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folders ? c.folders : "no folders") + " / " + c.path);
    testsupport::FakeEnv env;
    if (c.folders) env.set(mcp::kFoldersVariable, c.folders);
    base::Result<mcp::Folders> folders = mcp::Folders::from(env, {});
    ASSERT_TRUE(folders) << folders.error().message();
    base::Error err = mcp::checkPath(files, *folders, c.path, "file_path", mcp::PathUse::kSource);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.reached, err.message() != notLocal) << err.message();
  }
}

// A download names no stream of a file, whatever the folders: NTFS would write one beside the
// file's contents and report success.
TEST(ToolCallOnWindows, RefusesAnOutputThatNamesAStream) {
  TempDir dir;
  testsupport::OfflinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  base::Config config;
  config.APIKey = "k";
  config.BaseURL = "http://127.0.0.1:9/api";
  mcp::CreditLimit credits;
  mcp::Folders folders;
  mcp::Allowance allowance{credits, folders};
  for (const std::string& path : {dir.file("a:b.pdf"), dir.file("a.pdf:hidden.pdf"),
                                  dir.file("a.pdf::$DATA.pdf"), "\\\\?\\" + dir.file("a:b.pdf")}) {
    SCOPED_TRACE(path);
    std::string args = nlohmann::json{{"output_path", path}, {"job_id", "J"}}.dump();
    base::Result<base::Value> r =
        mcp::toolCall(ctx, config, *mcp::findTool("download_pdf"), args, allowance);
    ASSERT_FALSE(r);
    EXPECT_EQ("output_path must not name a stream of a file (a colon after the drive's)",
              r.error().message());
  }
  EXPECT_TRUE(testsupport::namesIn(dir.path()).empty());
}

// A bare drive ("C:") is the drive's current directory, not its root: in a listing, in a
// name joined to it, and as the directory of a temporary file.
TEST(RealFilesOnWindows, TakeABareDriveAsItsCurrentDirectory) {
  TempDir dir;
  dir.write("inside.pdf", "%PDF-");
  CurrentDirectory here(dir.path());
  std::string drive = dir.path().substr(0, 2);
  ASSERT_EQ(':', drive[1]);
  platform::SystemRandom random;
  platform::RealFiles files{random};

  base::Result<std::vector<platform::DirEntry>> entries = files.listDir(drive);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(1u, entries->size());
  EXPECT_EQ("inside.pdf", (*entries)[0].name);
  std::string joined = platform::joinPath(drive, "inside.pdf");
  EXPECT_EQ(drive + "inside.pdf", joined);
  EXPECT_TRUE(files.openRead(joined));

  for (const std::string& tempDir : {drive, platform::dirName(drive + "out.pdf")}) {
    SCOPED_TRACE(tempDir);
    std::string temp;
    base::Result<std::unique_ptr<platform::File>> file =
        files.createTemp(tempDir, ".tagmend-", ".pdf", &temp);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE((*file)->close());
    EXPECT_EQ(2u, testsupport::namesIn(dir.path()).size()) << temp;
    EXPECT_FALSE(files.remove(temp));
  }
}

// Device and verbatim paths: the temporary file of a download goes to the output's own
// directory.
TEST(RealFilesOnWindows, CreateTheTemporaryFileBesideADevicePath) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  for (std::string prefix : {"\\\\.\\", "\\\\?\\"}) {
    std::string output = prefix + dir.file("out.pdf");
    SCOPED_TRACE(output);
    std::string temp;
    base::Result<std::unique_ptr<platform::File>> file =
        files.createTemp(platform::dirName(output), ".tagmend-", ".pdf", &temp);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_FALSE((*file)->close());
    EXPECT_EQ(prefix + dir.path(), platform::dirName(output));
    base::Error moved = files.moveNoReplace(temp, output);
    ASSERT_FALSE(moved) << moved.message();
    EXPECT_EQ(std::vector<std::string>{"out.pdf"}, testsupport::namesIn(dir.path()));
    EXPECT_FALSE(files.remove(output));
  }
}

// A listing marks what dir and Explorer leave out: the hidden and the system attribute.
TEST(RealFilesOnWindows, MarkHiddenAndSystemFilesInTheListing) {
  TempDir dir;
  struct Case {
    const char* name;
    DWORD attributes;
    bool hidden;
  };
  const Case cases[] = {
      {"plain.pdf", FILE_ATTRIBUTE_NORMAL, false},
      {"readonly.pdf", FILE_ATTRIBUTE_READONLY, false},
      {"archived.pdf", FILE_ATTRIBUTE_ARCHIVE, false},
      {"hidden.pdf", FILE_ATTRIBUTE_HIDDEN, true},
      {"system.pdf", FILE_ATTRIBUTE_SYSTEM, true},
      {"both.pdf", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true},
  };
  for (const Case& c : cases) {
    std::string path = dir.write(c.name, "%PDF-");
    ASSERT_TRUE(SetFileAttributesW(platform::widen(path).c_str(), c.attributes)) << c.name;
  }
  platform::SystemRandom random;
  platform::RealFiles files{random};
  base::Result<std::vector<platform::DirEntry>> entries = files.listDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(std::size(cases), entries->size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = std::find_if(entries->begin(), entries->end(),
                              [&](const platform::DirEntry& e) { return e.name == c.name; });
    ASSERT_NE(entries->end(), entry);
    EXPECT_EQ(c.hidden, entry->hidden);
    // Plain files again, which the temporary directory's removal needs.
    SetFileAttributesW(platform::widen(dir.file(c.name)).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// The name the system opens: the long name of a short one, without the dots and spaces that
// Windows drops from a name's end, the letter case and the directory part as written; a
// "\\?\" path is taken as written.
TEST(RealFilesOnWindows, GiveTheNameTheSystemOpens) {
  TempDir dir;
  const std::string longPath = dir.write("LongReportName2024.pdf", "%PDF-");
  wchar_t shortPath[MAX_PATH];
  DWORD n = GetShortPathNameW(platform::widen(longPath).c_str(), shortPath, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  const std::string shortName = platform::baseName(platform::narrow(shortPath));
  ASSERT_NE("LongReportName2024.pdf", shortName);
  dir.write("report.pdf", "%PDF-");
  CurrentDirectory here(dir.path());
  platform::SystemRandom random;
  platform::RealFiles files{random};
  const std::string inDir = dir.path() + "\\";
  const std::string verbatim = "\\\\?\\" + inDir;
  const std::string drive = dir.path().substr(0, 2);  // the drive's current directory
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {inDir + shortName, inDir + "LongReportName2024.pdf"},
      {shortName, "LongReportName2024.pdf"},
      {dir.path() + "/./" + shortName, dir.path() + "/./LongReportName2024.pdf"},
      {verbatim + shortName, verbatim + "LongReportName2024.pdf"},
      {drive + shortName, drive + "LongReportName2024.pdf"},
      {drive + "report.pdf.", drive + "report.pdf"},
      {inDir + "report.pdf.", inDir + "report.pdf"},
      {"report.pdf. . ", "report.pdf"},
      {inDir + "REPORT.PDF", inDir + "REPORT.PDF"},
      {inDir + "longreportname2024.pdf", inDir + "longreportname2024.pdf"},
      {inDir + "missing.pdf.", inDir + "missing.pdf"},
      {verbatim + "missing.pdf.", verbatim + "missing.pdf."},
      {inDir + "...", inDir + "..."},
      {inDir + "*.pdf", inDir + "*.pdf"},
      {inDir, inDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, files.openedName(c.path));
  }
}

// Long paths reach the system in the extended-length form, made absolute and with
// backslashes only, since that form takes every character literally.
TEST(NativePath, GivesLongPathsTheExtendedLengthPrefix) {
  const std::string name(100, 'n');
  const std::string longDir = "C:\\" + name + "\\" + name;  // with the file: over 248
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"C:\\short\\a.pdf", "C:\\short\\a.pdf"},
      {"C:/short/../a.pdf", "C:/short/../a.pdf"},
      {longDir + "\\" + name + ".pdf", "\\\\?\\" + longDir + "\\" + name + ".pdf"},
      {"C:/" + name + "/" + name + "/x/../" + name + ".pdf",
       "\\\\?\\" + longDir + "\\" + name + ".pdf"},
      {"\\\\server\\share\\" + name + "\\" + name + "\\" + name,
       "\\\\?\\UNC\\server\\share\\" + name + "\\" + name + "\\" + name},
      {"\\\\?\\" + longDir + "\\x/../" + name, "\\\\?\\" + longDir + "\\x/../" + name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<std::wstring> got = platform::nativePath(c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(c.want, platform::narrow(*got));
  }
  EXPECT_FALSE(platform::nativePath("C:\\\xff.pdf"));
}

// The long form follows from the absolute path the system makes of a name: a short relative
// name in a deep current directory takes it once the whole reaches the limit, and the
// temporary file beside a short output name, longer than MAX_PATH there, is made and named.
TEST(NativePath, JudgesARelativeNameByItsAbsolutePath) {
  TempDir dir;
  // A current directory of 238 characters: with "\" and a name of 7 the absolute path stays
  // below 248, with a temporary name of 23 it passes MAX_PATH (260).
  constexpr std::size_t kDeep = 238;
  ASSERT_LT(dir.path().size(), kDeep - 2);
  std::string deep = dir.path();
  while (kDeep - deep.size() > 62) {
    deep += "\\" + std::string(60, 'd');
    ASSERT_TRUE(CreateDirectoryW(platform::widen(deep).c_str(), nullptr)) << deep;
  }
  deep += "\\" + std::string(kDeep - deep.size() - 1, 'e');
  ASSERT_TRUE(CreateDirectoryW(platform::widen(deep).c_str(), nullptr)) << deep;
  ASSERT_EQ(kDeep, deep.size());
  CurrentDirectory here(deep);
  wchar_t current[MAX_PATH];
  std::string absolute =
      platform::narrow(std::wstring_view(current, GetCurrentDirectoryW(MAX_PATH, current)));
  ASSERT_EQ(kDeep, absolute.size()) << absolute;

  const std::string temp = ".tagmend-4294967295.pdf";
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"out.pdf", "out.pdf"},
      {temp, "\\\\?\\" + absolute + "\\" + temp},
      {".\\" + temp, "\\\\?\\" + absolute + "\\" + temp},
      {"sub\\..\\" + temp, "\\\\?\\" + absolute + "\\" + temp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<std::wstring> got = platform::nativePath(c.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(c.want, platform::narrow(*got));
  }

  platform::SystemRandom random;
  platform::RealFiles files{random};
  std::string made;
  base::Result<std::unique_ptr<platform::File>> file =
      files.createTemp(platform::dirName("out.pdf"), ".tagmend-", ".pdf", &made);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_FALSE((*file)->write("%PDF-1.7", 8));
  EXPECT_FALSE((*file)->sync());
  EXPECT_FALSE((*file)->close());
  EXPECT_FALSE(files.moveNoReplace(made, "out.pdf"));
  EXPECT_EQ(std::vector<std::string>{"out.pdf"}, testsupport::namesIn(absolute));
  EXPECT_FALSE(files.remove("out.pdf"));
}

// The account the test runs as, from its token.
std::vector<std::uint64_t> tokenUserOfTest() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> user((size + 7) / 8 + 1);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  return user;
}

// The temporary file of replaceWhole is the user's alone from its creation, before anything is
// written: its access list lets no account but the user's in (the system's own aside, which
// Wine adds), where the folder would let others in, Wine's "everyone" among them.
TEST(RealFilesOnWindows, MakeAPrivateTemporaryFileTheUsersAloneFromItsCreation) {
  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles files{random};
  std::string temp;
  base::Result<std::unique_ptr<platform::File>> file =
      files.createPrivateTemp(dir.path(), ".tagmend-", ".yaml", &temp);
  ASSERT_TRUE(file) << file.error().message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoW(platform::widen(temp).c_str(), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                                 nullptr, &descriptor));
  ASSERT_NE(nullptr, dacl);
  std::vector<std::uint64_t> user = tokenUserOfTest();
  PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  bool userIn = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &allowed->SidStart;
    userIn = userIn || EqualSid(sid, self);
    EXPECT_TRUE(EqualSid(sid, self) || IsWellKnownSid(sid, WinLocalSystemSid)) << i;
  }
  EXPECT_TRUE(userIn);
  LocalFree(descriptor);
  EXPECT_FALSE((*file)->close());
  EXPECT_FALSE(files.remove(temp));
}

// A configuration file that another account may write counts for nothing: an access list
// that lets everyone write it. The file the user made, as the folder passes it on, counts.
TEST(LoadConfigOnWindows, IgnoresAFileOthersMayWrite) {
  TempDir profile;
  const std::string path = profile.write(".tagmend.yaml", "api_key: planted\n");
  testsupport::OfflinePlatform p;
  p.env.set("USERPROFILE", profile.path());
  cli::Settings settings = cli::loadSettings(p.os, "", "");
  EXPECT_EQ(cli::FileUse::kUsed, settings.file.use);
  EXPECT_EQ("planted", settings.config.APIKey);

  EXPLICIT_ACCESS_W everyone{};
  wchar_t world[] = L"EVERYONE";
  BuildExplicitAccessWithNameW(&everyone, world, GENERIC_WRITE, SET_ACCESS, NO_INHERITANCE);
  PACL acl = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, SetEntriesInAclW(1, &everyone, nullptr, &acl));
  std::wstring wide = platform::widen(path);
  ASSERT_EQ(ERROR_SUCCESS,
            SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, acl, nullptr));
  LocalFree(acl);
  settings = cli::loadSettings(p.os, "", "");
  EXPECT_EQ(cli::FileUse::kIgnored, settings.file.use);
  EXPECT_EQ(std::vector<std::string>{"other accounts may write to it"}, settings.file.reasons);
  EXPECT_EQ("", settings.config.APIKey);
}

struct CliOutcome {
  std::string error;
  std::vector<std::string> sent;  // the URLs of the requests, in order
};

CliOutcome runCLI(const std::vector<std::string>& args) {
  testsupport::OfflinePlatform p;
  TempDir home;
  p.env.set("USERPROFILE", home.path());
  p.env.set("LOCALAPPDATA", home.path());
  testsupport::StringReader in("");
  testsupport::StringWriter out, err;
  std::vector<std::string> line = {"--key", "k", "--api-url", "http://127.0.0.1:9/api"};
  line.insert(line.end(), args.begin(), args.end());
  CliOutcome outcome{cli::runCLI(p.os, line, in, out, err).message(), {}};
  for (const platform::HttpRequest& request : p.http.sent()) outcome.sent.push_back(request.url);
  return outcome;
}

// "D:\Scans 2027\" --parallel 8, the backslash before the closing quote as "Copy as path" and
// tab completion write it, reaches the program as one word: the folder and the words after it
// are read apart again, wherever the folder stands.
TEST(RunCLIOnWindows, ReadsTheWordsAFolderOperandSwallowedApart) {
  TempDir dir;
  dir.write("a.pdf", testsupport::tinyPDF());
  const std::string folder = dir.path() + "\"";
  // A flag that is read as a flag fails as one.
  const std::string tooMany = "invalid value \"40\" for flag -parallel: must be from 1 to 32";
  EXPECT_EQ(tooMany, runCLI({"batch", folder + " --parallel 40"}).error);
  EXPECT_EQ(tooMany, runCLI({"--dry-run", "batch", folder + " --parallel 40"}).error);
  EXPECT_EQ(tooMany, runCLI({"batch", folder + " --dry-run --parallel", "40"}).error);
  // The folders of report and check, of check among files too.
  EXPECT_EQ(tooMany, runCLI({"report", folder + " --parallel 40"}).error);
  EXPECT_EQ(tooMany, runCLI({"check", dir.file("a.pdf"), folder + " --parallel 40"}).error);
  // A dry run reads the folder, and the balance alone.
  CliOutcome planned = runCLI({"batch", folder + " --dry-run"});
  EXPECT_EQ(std::vector<std::string>{"http://127.0.0.1:9/api/usage"}, planned.sent)
      << planned.error;
  CliOutcome fixed = runCLI({"batch", folder});
  ASSERT_EQ(1u, fixed.sent.size()) << fixed.error;
  EXPECT_EQ("http://127.0.0.1:9/api/jobs", fixed.sent[0]);
}

// cmd.exe expands no pattern: one reaches the program as it was typed, and is answered
// before anything is opened or sent.
TEST(RunCLIOnWindows, AnswersAWildcardBeforeAnythingIsSent) {
  const std::string answer =
      "tagmend does not expand wildcards; to fix every PDF of a folder use tagmend batch FOLDER";
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"*.pdf"},
                                             {"C:\\Scans\\report?.pdf"},
                                             {"submit", "*.pdf"},
                                             {"batch", "C:\\Scans\\*.pdf"},
                                             {"\\\\?\\C:\\Scans\\*.pdf"}}) {
    SCOPED_TRACE(args.back());
    CliOutcome outcome = runCLI(args);
    EXPECT_EQ(answer, outcome.error);
    EXPECT_TRUE(outcome.sent.empty());
  }
  // A long path's "\\?\" is no wildcard.
  EXPECT_NE(answer, runCLI({"\\\\?\\C:\\nowhere\\a.pdf"}).error);
}

// Lines of JSON end in a bare line feed on Windows too: the standard streams are binary.
TEST(TagmendProgramOnWindows, WritesBareLineFeeds) {
  testsupport::RunResult r = testsupport::runTagmend({"--json", "version"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(std::string::npos, r.out.find('\r'));
  r = testsupport::runTagmend({"status", "J"});
  EXPECT_EQ("tagmend: set TAGMEND_API_KEY to your organization API key\n", r.err);
}

}  // namespace
