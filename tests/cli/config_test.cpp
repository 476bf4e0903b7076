/*
 * Checks how the settings of tagmend come together from its YAML file in the home folder, the
 * system's key store, a key file, environment variables and flags, and what is reported about each
 * source. The loading tests use real files in a temporary folder and a fake environment, and the
 * loader finds the folder through the home variable, so that must be set before each load. Other
 * tests call the steps alone: parsing the YAML text, judging who may change a file, reading a key
 * file, and editing the key in the text without disturbing the rest.
 */
#include "cli/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "platform/env.h"
#include "support/fakes.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

using testsupport::OfflinePlatform;
using testsupport::TempDir;

// A value of `levels` block sequences, one inside the other.
std::string blockNesting(int levels) {
  std::string yaml;
  // Each "- " on the same line opens a sequence inside the one before, so blockNesting(2) gives "-
  // - 1".
  for (int i = 0; i < levels; ++i) yaml += "- ";
  return yaml + "1\n";
}

// Values are taken as text, so 007 keeps its zeros and yes stays a word. A value of the wrong kind
// costs just its own field, but a fault in the document costs the whole of it: with api_key given
// twice, the sound base_url between them is dropped as well.
TEST(ApplyConfigFile, DecodesOnlyTheTwoKeys) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* key;
    const char* url;
  };
  const char* kDefault = base::kDefaultBaseURL;
  // The top mapping is itself one level, so kMaxYAMLDepth - 1 brackets reach the bound exactly and
  // kMaxYAMLDepth go one past it. Flow and block nesting each have a pair of rows, since both must
  // count toward the same bound. The binary row passes its length, 14, because the text begins
  // with NUL.
  const Case cases[] = {
      {"both", "api_key: k1\nbase_url: https://a/api\n", "k1", "https://a/api"},
      {"quoted and escaped", "api_key: \"k\\t1\"\nbase_url: 'https://b'\n", "k\t1", "https://b"},
      {"digits stay text", "api_key: 007\n", "007", kDefault},
      {"boolean stays text", "api_key: yes\n", "yes", kDefault},
      {"null leaves the field", "api_key:\nbase_url: ~\n", "", kDefault},
      {"null word", "api_key: null\n", "", kDefault},
      {"list leaves one field", "api_key: k\nbase_url: [a, b]\n", "k", kDefault},
      {"mapping leaves one field", "api_key: {x: 1}\nbase_url: https://c\n", "", "https://c"},
      {"other keys ignored", "wait_timeout: 1s\nAPI_KEY: upper\n", "", kDefault},
      {"first document only", "api_key: one\n---\napi_key: two\n", "one", kDefault},
      {"repeated key voids", "api_key: k\nbase_url: https://d\napi_key: k2\n", "", kDefault},
      {"repeated other key voids", "x: 1\napi_key: k\nx: 2\n", "", kDefault},
      {"list at top", "- api_key: k\n", "", kDefault},
      {"scalar at top", "api_key\n", "", kDefault},
      {"empty", "", "", kDefault},
      {"syntax error", "api_key: [k\n", "", kDefault},
      {"tab indentation", "api_key: k\n\tbase_url: x\n", "", kDefault},
      {"binary", std::string("\x00\xff\xfe api_key: k", 14), "", kDefault},
      {"nesting at the bound",
       "api_key: k\nx: " + std::string(cli::kMaxYAMLDepth - 1, '[') +
           std::string(cli::kMaxYAMLDepth - 1, ']') + "\n",
       "k", kDefault},
      {"nesting over the bound",
       "api_key: k\nx: " + std::string(cli::kMaxYAMLDepth, '[') +
           std::string(cli::kMaxYAMLDepth, ']') + "\n",
       "", kDefault},
      {"nesting at the bound in a block", "api_key: k\nx:\n" + blockNesting(cli::kMaxYAMLDepth - 1),
       "k", kDefault},
      {"nesting over the bound in a block", "api_key: k\nx:\n" + blockNesting(cli::kMaxYAMLDepth),
       "", kDefault},
      {"nesting to the size limit", std::string(cli::kMaxConfigFileBytes, '['), "", kDefault},
      {"unterminated quote", "api_key: \"abc\nbase_url: https://e\n", "", kDefault},
      {"unclosed flow", "api_key: k\nbase_url: {a: 1\n", "", kDefault},
      {"undefined alias", "api_key: *nowhere\n", "", kDefault},
      {"bad escape", "api_key: \"k\\q\"\n", "", kDefault},
      {"bad indentation", "api_key: k\n  base_url: https://f\n", "", kDefault},
      {"alias of a scalar", "base_url: &u https://g\napi_key: *u\n", "https://g", "https://g"},
      {"quoted null is text", "api_key: \"null\"\nbase_url: '~'\n", "null", "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file only overwrites fields it has a value for, so a Config reused from the row before
    // would carry old values into this one.
    base::Config config;
    cli::applyConfigFile(c.yaml, config);
    EXPECT_EQ(c.key, config.APIKey);
    EXPECT_EQ(c.url, config.BaseURL);
  }
}

class LoadConfig : public ::testing::Test {
 protected:
  void writeConfig(const std::string& text) { home.write(".tagmend.yaml", text); }
  // Sets the home variable on each call, so a test that wants another home, or none, has to call
  // cli::loadConfig itself.
  base::Config load(const std::string& key = "", const std::string& url = "") {
    p.env.set(platform::homeVariable(), home.path());
    return cli::loadConfig(p.os, key, url);
  }
  TempDir home;
  OfflinePlatform p;
};

TEST_F(LoadConfig, DefaultsWithFlagKey) {
  base::Config config = load("flag-key");
  EXPECT_EQ("flag-key", config.APIKey);
  EXPECT_EQ(base::kDefaultBaseURL, config.BaseURL);
  EXPECT_EQ(std::chrono::minutes(15), config.WaitTimeout);
  EXPECT_EQ(std::chrono::seconds(3), config.PollInterval);
}

// The order is file, then environment, then flag. An empty value counts as not given at whatever
// level it stands, and slashes at the end of the winning address are dropped.
TEST_F(LoadConfig, LaterLevelsWinAndEmptyNeverOverrides) {
  writeConfig("api_key: file-key\nbase_url: https://file.example/api/\n");
  p.env.set("TAGMEND_API_KEY", "env-key");
  base::Config config = load("flag-key");
  EXPECT_EQ("flag-key", config.APIKey);
  EXPECT_EQ("https://file.example/api", config.BaseURL);

  config = load();
  EXPECT_EQ("env-key", config.APIKey);

  // The variable is set but empty, so the file's key must show through again.
  p.env.set("TAGMEND_API_KEY", "");
  p.env.set("TAGMEND_API_URL", "https://env.example///");
  config = load("", "");
  EXPECT_EQ("file-key", config.APIKey);
  EXPECT_EQ("https://env.example", config.BaseURL);

  // "///" is not empty, so it wins over the other levels, and only then do its slashes go, leaving
  // an empty address and not the default.
  config = load("", "///");
  EXPECT_EQ("", config.BaseURL);
}

TEST_F(LoadConfig, UnreadableFilesContributeNothing) {
  // A folder under the file's name exists but cannot be read as a file.
  std::filesystem::create_directory(home.file(".tagmend.yaml"));
  EXPECT_EQ("", load().APIKey);

  TempDir other;
  p.env.set(platform::homeVariable(), other.path());
  // The comment makes the file 13 bytes larger than the limit. The key stands in its first line,
  // so the empty result shows that an oversized file is not read in part.
  other.write(".tagmend.yaml", "api_key: k\n# " + std::string(cli::kMaxConfigFileBytes, 'x'));
  // load() would point the home variable back at the fixture's own folder, so the loader is called
  // directly.
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);

  p.env.set(platform::homeVariable(), "");
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);
}

}  // namespace

namespace {

// Why a file, or part of it, counts for nothing: the words a user reads in tagmend config.
TEST(ReadConfigFile, SaysWhyAFileOrAKeyCountsForNothing) {
  struct Case {
    const char* name;
    std::string yaml;
    // True when nothing in the file counts. With false, the reasons concern single keys or later
    // documents, and the rest is still used.
    bool ignored;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"clean", "api_key: k\nbase_url: https://a\n", false, {}},
      {"tab indentation",
       "api_key: k\n\tbase_url: x\n",
       true,
       {"line 2 is indented with a tab; YAML indents with spaces only"}},
      {"tab before a first key",
       "\tapi_key: k\n",
       true,
       {"line 1 is indented with a tab; YAML indents with spaces only"}},
      {"upper-case key",
       "API_KEY: k\n",
       false,
       {"the key \"API_KEY\" is not read; did you mean api_key?"}},
      {"dashed key",
       "api-key: k\nbase-url: https://a\n",
       false,
       {"the key \"api-key\" is not read; did you mean api_key?",
        "the key \"base-url\" is not read; did you mean base_url?"}},
      {"another key",
       "api_key: k\nwait_timeout: 1h\n",
       false,
       {"the key \"wait_timeout\" is not read; the keys read are api_key, base_url and ledger"}},
      {"a name for the ledger",
       "ledger_url: postgresql://db/tagmend\n",
       false,
       {"the key \"ledger_url\" is not read; did you mean ledger?"}},
      {"repeated key",
       "api_key: k\napi_key: k2\n",
       true,
       {"the key \"api_key\" appears more than once"}},
      {"not UTF-8",
       "api_key: k\xe9y\n",
       true,
       {"it is not UTF-8 text (byte 0xE9 at offset 10); save it as UTF-8"}},
      {"UTF-16 without a byte order mark",
       std::string("a\0p\0i\0:\0 \0k\0", 12),
       true,
       {"it is not UTF-8 text: it holds NUL bytes, as UTF-16 without a byte order mark does; "
        "save it as UTF-8"}},
      {"syntax error",
       "api_key: [k\n",
       true,
       {"it is not valid YAML: did not find expected ',' or ']' (line 2, column 1)"}},
      {"empty", "", true, {"it holds no settings"}},
      {"comments only", "# api_key: k\n", true, {"it holds no settings"}},
      {"a list", "- api_key: k\n", true, {"it is not a mapping of keys to values"}},
      {"key without value", "api_key:\n", false, {"api_key has no value"}},
      {"key holding a list", "api_key: [a]\n", false, {"api_key holds a list, not a text"}},
      {"second document",
       "api_key: k\n---\nbase_url: https://a\n",
       false,
       {"only the first of its YAML documents is read"}},
      {"too deep",
       "x: " + std::string(cli::kMaxYAMLDepth + 1, '['),
       true,
       {"it nests lists and mappings deeper than 500 levels"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::FileReading reading = cli::readConfigFile(c.yaml);
    EXPECT_EQ(c.ignored, reading.ignored);
    EXPECT_EQ(c.reasons, reading.reasons);
    // The key in the first line of the tab row is well formed, and it still must not come out of a
    // file that is ignored.
    if (c.ignored) {
      EXPECT_FALSE(reading.key);
      EXPECT_FALSE(reading.url);
    }
  }
}

// Each setting names the last level that gave it a value, and the file says what became of it.
TEST_F(LoadConfig, NamesTheSourceOfEachSetting) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::map<std::string, std::string> env;
    std::string keyFlag, urlFlag;
    cli::Source key, url;
    cli::FileUse use;
  };
  using cli::FileUse;
  using cli::Source;
  // The use of the file and the source of a setting are separate answers: a file whose key is
  // empty is kUsed, while the key's source stays kDefault. An empty variable likewise leaves the
  // source with the file. Repeating the key makes the file kIgnored, so no setting may name it as
  // a source.
  const Case cases[] = {
      {"nothing", nullptr, {}, "", "", Source::kDefault, Source::kDefault, FileUse::kAbsent},
      {"file",
       "api_key: f\nbase_url: https://f\n",
       {},
       "",
       "",
       Source::kFile,
       Source::kFile,
       FileUse::kUsed},
      {"file's empty key",
       "api_key: ''\n",
       {},
       "",
       "",
       Source::kDefault,
       Source::kDefault,
       FileUse::kUsed},
      {"environment over file",
       "api_key: f\n",
       {{"TAGMEND_API_KEY", "e"}, {"TAGMEND_API_URL", "https://e"}},
       "",
       "",
       Source::kEnvironment,
       Source::kEnvironment,
       FileUse::kUsed},
      {"empty environment",
       "api_key: f\n",
       {{"TAGMEND_API_KEY", ""}},
       "",
       "",
       Source::kFile,
       Source::kDefault,
       FileUse::kUsed},
      {"flags over all",
       "api_key: f\n",
       {{"TAGMEND_API_KEY", "e"}},
       "k",
       "https://k",
       Source::kFlag,
       Source::kFlag,
       FileUse::kUsed},
      {"ignored file",
       "api_key: f\napi_key: g\n",
       {},
       "",
       "",
       Source::kDefault,
       Source::kDefault,
       FileUse::kIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::filesystem::remove(home.file(".tagmend.yaml"));
    // The file of the row before has just been removed, so a row with nullptr really runs without
    // one.
    if (c.file != nullptr) writeConfig(c.file);
    // Assigning a new environment clears the variables of the row before, and the home variable
    // with them, so that one has to be set afterwards.
    p.env = testsupport::FakeEnv(c.env);
    p.env.set(platform::homeVariable(), home.path());
    cli::Settings settings = cli::loadSettings(p.os, c.keyFlag, c.urlFlag);
    EXPECT_EQ(c.key, settings.keySource);
    EXPECT_EQ(c.url, settings.urlSource);
    EXPECT_EQ(c.use, settings.file.use);
    // The path is reported even when there is no file there, so a user can be told where one would
    // be read.
    EXPECT_EQ(home.file(".tagmend.yaml"), settings.file.path);
  }
  // Without a home variable there is no path to look at, which is told apart from a file that is
  // merely absent.
  p.env = testsupport::FakeEnv();
  cli::Settings settings = cli::loadSettings(p.os, "", "");
  EXPECT_EQ(cli::FileUse::kNoHome, settings.file.use);
  EXPECT_EQ("", settings.file.path);
}

// Where the ledger is kept: the file's "ledger", then TAGMEND_LEDGER; empty ones never count.
TEST_F(LoadConfig, TakesTheLedgerFromTheFileThenTheEnvironment) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::map<std::string, std::string> env;
    const char* ledger;
    cli::Source source;
  };
  using cli::Source;
  // The address is kept as written, be it a database URL or a plain path. The two rows with empty
  // values show that an empty one neither counts as a source nor hides the level below it.
  const Case cases[] = {
      {"nothing", nullptr, {}, "", Source::kDefault},
      {"file",
       "ledger: postgresql://db.example/tagmend\n",
       {},
       "postgresql://db.example/tagmend",
       Source::kFile},
      {"file's empty value", "ledger: ''\n", {}, "", Source::kDefault},
      {"environment over file",
       "ledger: /srv/ledger.db\n",
       {{"TAGMEND_LEDGER", "postgres://db.example/t"}},
       "postgres://db.example/t",
       Source::kEnvironment},
      {"empty environment",
       "ledger: /srv/ledger.db\n",
       {{"TAGMEND_LEDGER", ""}},
       "/srv/ledger.db",
       Source::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::filesystem::remove(home.file(".tagmend.yaml"));
    if (c.file != nullptr) writeConfig(c.file);
    p.env = testsupport::FakeEnv(c.env);
    p.env.set(platform::homeVariable(), home.path());
    cli::Settings settings = cli::loadSettings(p.os, "", "");
    EXPECT_EQ(c.ledger, settings.config.Ledger);
    EXPECT_EQ(c.source, settings.ledgerSource);
    // "ledger" is one of the keys that are read, so it must not draw the remark about unknown
    // keys, and its empty value draws none either.
    EXPECT_TRUE(settings.file.reasons.empty());
  }
}

TEST_F(LoadConfig, SaysWhyAFileThatIsThereCannotBeRead) {
  std::filesystem::create_directory(home.file(".tagmend.yaml"));
  // The comma expression sets the home variable before the load, which allows settings to be
  // initialised in its declaration.
  cli::Settings settings =
      (p.env.set(platform::homeVariable(), home.path()), cli::loadSettings(p.os, "", ""));
  EXPECT_EQ(cli::FileUse::kIgnored, settings.file.use);
  EXPECT_EQ(std::vector<std::string>({"it is not a regular file"}), settings.file.reasons);

  // The folder has to go first, since a file cannot be written under a name that a folder holds.
  std::filesystem::remove(home.file(".tagmend.yaml"));
  writeConfig("api_key: k\n# " + std::string(cli::kMaxConfigFileBytes, 'x'));
  settings = cli::loadSettings(p.os, "", "");
  EXPECT_EQ(cli::FileUse::kIgnored, settings.file.use);
  EXPECT_EQ(std::vector<std::string>({"it is larger than 1 MiB"}), settings.file.reasons);
  // Being told why is not enough: the key at the head of the oversized file must not be taken
  // either.
  EXPECT_EQ("", settings.config.APIKey);
}

// Another account's file counts for nothing: neither its key nor its address, which would
// have the key from the environment sent there.
TEST_F(LoadConfig, IgnoresAFileOfAnotherAccount) {
  writeConfig("api_key: planted\nbase_url: https://attacker.example/api\n");
  // The wrapper reads the same files as p.files but reports a foreign owner, so the contents are
  // sound and ownership alone decides the outcome.
  testsupport::OwnedByAnother files(p.files);
  // Only the file access differs from p.os. The environment is shared, so the variables set below
  // reach both platforms, and the second load further down differs from the first in nothing but
  // the owner.
  platform::Platform os{files, p.env, p.clock, p.http, p.random};
  p.env.set(platform::homeVariable(), home.path());
  p.env.set("TAGMEND_API_KEY", "sk-mine");
  cli::Settings settings = cli::loadSettings(os, "", "");
  EXPECT_EQ(cli::FileUse::kIgnored, settings.file.use);
  EXPECT_TRUE(settings.file.untrusted);
  EXPECT_EQ(std::vector<std::string>{"it belongs to another account"}, settings.file.reasons);
  EXPECT_EQ("sk-mine", settings.config.APIKey);
  // The key from the environment is still used, so the address must be the default: taking the
  // file's address would send that key to it.
  EXPECT_EQ(base::kDefaultBaseURL, settings.config.BaseURL);
  EXPECT_EQ(cli::Source::kDefault, settings.urlSource);
  EXPECT_EQ("tagmend: ignoring " + home.file(".tagmend.yaml") + ": it belongs to another account\n",
            cli::untrustedFileLine(settings.file));
  // The same file, the user's own, counts.
  settings = cli::loadSettings(p.os, "", "");
  EXPECT_EQ(cli::FileUse::kUsed, settings.file.use);
  EXPECT_FALSE(settings.file.untrusted);
  EXPECT_EQ("https://attacker.example/api", settings.config.BaseURL);
  // The line is for files refused because of who may change them; for one that counts it is empty,
  // so a caller can print it without asking first.
  EXPECT_EQ("", cli::untrustedFileLine(settings.file));
}

#ifndef _WIN32
// A file that others may write, or in a folder where others may put another in its place,
// counts for nothing; a folder with the sticky bit keeps others' hands off the user's files.
TEST_F(LoadConfig, IgnoresAFileOthersMayWrite) {
  struct Case {
    const char* name;
    std::filesystem::perms file;
    std::filesystem::perms folder;
    std::vector<std::string> reasons;
  };
  using std::filesystem::perms;
  // As octal modes these are 0600 and 0777. The row for 0666 takes the three execute bits away
  // from the second, and the row for 0620 adds group write to the first.
  const perms mine = perms::owner_read | perms::owner_write;
  const perms all = perms::owner_all | perms::group_all | perms::others_all;
  const std::string folder = "its folder " + home.path() + " lets other accounts replace it";
  // File and folder are judged separately and both reasons are given when both fail, the file's
  // first. Being readable by others is no ground for refusal here, unlike for a key file. Group
  // write on the folder is enough to refuse it, and the sticky bit lifts that, because it lets
  // only the owner of a file, of the folder or the superuser rename or delete it.
  const Case cases[] = {
      {"the user's own", mine, perms::owner_all, {}},
      {"readable by all", mine | perms::group_read | perms::others_read, perms::owner_all, {}},
      {"writable by its group",
       mine | perms::group_write,
       perms::owner_all,
       {"other accounts may write to it (mode 0620)"}},
      {"writable by all",
       all & ~perms::owner_exec & ~perms::group_exec & ~perms::others_exec,
       perms::owner_all,
       {"other accounts may write to it (mode 0666)"}},
      {"in a folder writable by all", mine, all, {folder}},
      {"in a folder writable by its group", mine, perms::owner_all | perms::group_all, {folder}},
      {"in a sticky folder writable by all", mine, all | perms::sticky_bit, {}},
      {"writable by all in a folder writable by all",
       all,
       all,
       {"other accounts may write to it (mode 0777)", folder}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows leave the owner's write permission in place, so the file of the row before can be
    // written again.
    writeConfig("api_key: planted\nbase_url: https://attacker.example/api\n");
    std::filesystem::permissions(home.file(".tagmend.yaml"), c.file);
    // The folder is opened up after the file is in place, and both modes must be set before the
    // load, which judges them.
    std::filesystem::permissions(home.path(), c.folder);
    p.env.set(platform::homeVariable(), home.path());
    cli::Settings settings = cli::loadSettings(p.os, "", "");
    // Asks for the reasons directly as well, so that they can be compared with those the loader
    // passes on.
    std::vector<std::string> reasons = cli::trustReasons(p.files, home.file(".tagmend.yaml"));
    // The folder is closed again before the checks, so the early continue cannot leave it open for
    // the next row.
    std::filesystem::permissions(home.path(), perms::owner_all);
    EXPECT_EQ(c.reasons, reasons);
    if (c.reasons.empty()) {
      EXPECT_EQ(cli::FileUse::kUsed, settings.file.use);
      EXPECT_EQ("planted", settings.config.APIKey);
      continue;
    }
    EXPECT_EQ(cli::FileUse::kIgnored, settings.file.use);
    EXPECT_TRUE(settings.file.untrusted);
    EXPECT_EQ(c.reasons, settings.file.reasons);
    EXPECT_EQ("", settings.config.APIKey);
    EXPECT_EQ(base::kDefaultBaseURL, settings.config.BaseURL);
  }
}
#endif

// The one edit the program makes: the key, and every other byte as the user wrote it.
TEST(WithAPIKey, ChangesTheKeyAndNothingElse) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Kept apart from the text that follows because a hex escape takes in as many hex digits as it
  // finds: "\xBFapi" would read the "a" as part of the escape.
  const std::string bom = "\xEF\xBB\xBF";
  // A new key goes before the first key and takes over its indentation and line end; with no keys
  // it goes after the comments, where "# keep" first needs a line end. An old value is replaced as
  // a whole, including the second line of a block scalar, and the blanks before a comment stay. In
  // the row with letters beyond ASCII, three characters take 7 bytes, so an edit placed by
  // counting characters would land 4 bytes too early.
  const Case cases[] = {
      {"no file", "", "api_key: \"new\"\n"},
      {"comments only", "# mine\n# keep", "# mine\n# keep\napi_key: \"new\"\n"},
      {"plain value", "# key\napi_key: old  # from Ana\nbase_url: https://a\n",
       "# key\napi_key: \"new\"  # from Ana\nbase_url: https://a\n"},
      {"quoted value", "base_url: 'https://b'\napi_key: 'o''ld'\n",
       "base_url: 'https://b'\napi_key: \"new\"\n"},
      {"empty value", "api_key:\nbase_url: https://c\n", "api_key: \"new\"\nbase_url: https://c\n"},
      {"null value", "api_key: ~\n", "api_key: \"new\"\n"},
      {"block scalar", "api_key: |\n  old\nbase_url: https://d\n",
       "api_key: \"new\"\nbase_url: https://d\n"},
      {"no key yet", "# settings\nbase_url: https://e\n",
       "# settings\napi_key: \"new\"\nbase_url: https://e\n"},
      {"indented mapping", "  base_url: https://f\n  other: 1\n",
       "  api_key: \"new\"\n  base_url: https://f\n  other: 1\n"},
      {"CR LF", "base_url: https://g\r\n", "api_key: \"new\"\r\nbase_url: https://g\r\n"},
      {"byte order mark", bom + "base_url: https://h\n",
       bom + "api_key: \"new\"\nbase_url: https://h\n"},
      {"letters beyond ASCII before the key", "name: Prüfung – ü\napi_key: old\n",
       "name: Prüfung – ü\napi_key: \"new\"\n"},
      {"flow mapping", "{base_url: https://i}\n", "{api_key: \"new\", base_url: https://i}\n"},
      {"flow mapping with the key", "{api_key: old, base_url: https://j}\n",
       "{api_key: \"new\", base_url: https://j}\n"},
      {"no line end", "base_url: https://k", "api_key: \"new\"\nbase_url: https://k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> edited = cli::withAPIKey(c.before, "new");
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(c.after, *edited);
  }
  // Quotes and backslashes in a key are escaped, and read back as typed.
  base::Result<std::string> edited = cli::withAPIKey("", "a\"b\\c");
  ASSERT_TRUE(edited);
  EXPECT_EQ("api_key: \"a\\\"b\\\\c\"\n", *edited);
  EXPECT_EQ("a\"b\\c", cli::readConfigFile(*edited).key.value_or(""));
}

// An edit is refused where it would change more than the key or has no clear place to go. With
// "api_key: &k old" and "other: *k", replacing the value would take away the anchor that the other
// key depends on. A file the reader ignores is refused with the reader's own reason.
TEST(WithAPIKey, RefusesAFileItCannotEditSafely) {
  struct Case {
    const char* name;
    std::string before;
    const char* error;
  };
  // The UTF-16 literal is split after the byte order mark so that the "a" is not read as part of
  // the hex escape. Its length, 10, is two bytes for the mark and eight for four characters.
  const Case cases[] = {
      {"repeated key", "api_key: a\napi_key: b\n", "the key \"api_key\" appears more than once"},
      {"tab", "x: 1\n\ty: 2\n", "line 2 is indented with a tab; YAML indents with spaces only"},
      {"a list", "- a\n", "it is not a mapping of keys to values"},
      {"key holding a mapping", "api_key: {a: 1}\n", "api_key holds a mapping, not a text"},
      {"alias", "base_url: &u https://a\napi_key: *u\n",
       "api_key shares its value with another key through a YAML alias"},
      {"anchor used elsewhere", "api_key: &k old\nother: *k\n",
       "api_key shares its value with another key through a YAML alias"},
      {"UTF-16",
       std::string("\xFF\xFE"
                   "a\0:\0 \0b\0",
                   10),
       "it is saved as UTF-16; save it as UTF-8"},
      {"first key written as an explicit key", "? base_url\n: https://a\n",
       "its first key does not begin a line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> edited = cli::withAPIKey(c.before, "new");
    ASSERT_FALSE(edited);
    EXPECT_EQ(c.error, edited.error().message());
  }
  // The new key is checked as well as the file: a blank in it is refused even when there is no
  // file to edit.
  EXPECT_EQ("an API key is printable ASCII without blanks",
            cli::withAPIKey("", "two words").error().message());
}

}  // namespace

namespace {

// Lets others read the file: mode 0644, or on Windows an access list that adds read access for
// Everyone to the user's own.
void openToOthers(const std::string& path) {
#ifdef _WIN32
  HANDLE token = nullptr;
  // A failed ASSERT returns from this helper only, which is why it must return void; the calling
  // test carries on.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The call below is told 512 bytes, which is 64 times 8. Elements of 8 bytes align the buffer
  // for TOKEN_USER, which begins with a pointer, and the account's SID is stored in the same
  // buffer, so user must live until the access list is built.
  std::vector<std::uint64_t> user(64);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), 512, &size));
  CloseHandle(token);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESSW entries[2] = {};
  entries[0].grfAccessPermissions = FILE_ALL_ACCESS;
  entries[0].grfAccessMode = SET_ACCESS;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  // With TRUSTEE_IS_SID this field carries a pointer to the SID and not a name, hence the casts.
  entries[0].Trustee.ptstrName =
      static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  entries[1].grfAccessPermissions = FILE_GENERIC_READ;
  entries[1].grfAccessMode = SET_ACCESS;
  entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[1].Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), SetEntriesInAclW(2, entries, nullptr, &acl));
  // Widens byte by byte, which needs a path made of ASCII characters.
  std::wstring wide(path.begin(), path.end());
  // The protected flag keeps entries inherited from the folder out, so the file ends up with just
  // the two built above.
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr));
  // The list and the SID come from different allocators, so each has its own function to release
  // it.
  LocalFree(acl);
  FreeSid(everyone);
#else
  ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
#endif
}

// Writes a file that the user alone may use: mode 0600, or on Windows one made with an access
// list for the user's account alone (under Wine, whose SetNamedSecurityInfoW leaves a file's
// access list as it was, the access list must come with the new file).
std::string writePrivate(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  (void)std::filesystem::remove(path);
#ifdef _WIN32
  HANDLE token = nullptr;
  std::vector<std::uint64_t> user(64);
  DWORD size = 0;
  wchar_t* sid = nullptr;
  // The function returns a string, and fatal assertions work only in void functions, so a failure
  // is recorded and the path returned. The three calls depend on each other, and the chain stops
  // at the first that fails.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, user.data(), 512, &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
    ADD_FAILURE() << "the user's account is unknown";
    return path;
  }
  CloseHandle(token);
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
  // In this notation D:P is an access list that inherits nothing, and the single entry allows full
  // file access to the SID put in after it.
  std::wstring descriptor = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
  // The text of the SID has been copied into the descriptor by now, so it can be released.
  LocalFree(sid);
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      descriptor.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr));
  std::wstring wide(path.begin(), path.end());
  // The access list applies only to a file that the call creates. CREATE_NEW insists on that by
  // failing if the name is taken, which is why the old file is removed at the start.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(attributes.lpSecurityDescriptor);
  EXPECT_NE(INVALID_HANDLE_VALUE, file);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  CloseHandle(file);
#else
  dir.write(name, text);
  // Sets the mode outright, so it does not depend on the umask.
  EXPECT_EQ(0, ::chmod(path.c_str(), 0600));
#endif
  return path;
}

// Who others are, as the refusal of a key file open to them names them.
std::string othersNamed() {
#ifdef _WIN32
  // The group that openToOthers adds to the access list.
  return "Everyone";
#else
  // The mode in the text is the one openToOthers sets, so the two must change together.
  return "its group and others (mode 0644)";
#endif
}

// The key file: the key alone, one line end dropped, refused as ssh refuses a private key
// file that others can read, and refused when it holds more than a key.
TEST(ReadKeyFile, TakesTheKeyAloneFromAPrivateFile) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> key;  // nothing: refused as holding more than the key
  };
  // At most one line end is dropped, and CR LF counts as one: "sk-1\n\n" still holds a line end
  // afterwards and is refused. Blanks are not trimmed but refused, so a damaged file is noticed
  // and not repaired silently. The limit is inclusive, and a key that fills it leaves no room for
  // a line end.
  const Case cases[] = {
      {"a line", "sk-1\n", "sk-1"},
      {"no line end", "sk-1", "sk-1"},
      {"a Windows line end", "sk-1\r\n", "sk-1"},
      {"two line ends", "sk-1\n\n", std::nullopt},
      {"two lines", "sk-1\nsk-2\n", std::nullopt},
      {"a blank inside", "sk 1\n", std::nullopt},
      {"a blank before", " sk-1\n", std::nullopt},
      {"a byte order mark", "\xEF\xBB\xBFsk-1\n", std::nullopt},
      {"UTF-16", std::string("s\0k\0", 4), std::nullopt},
      {"empty", "", std::nullopt},
      {"only a line end", "\n", std::nullopt},
      {"at the size limit", std::string(cli::kMaxKeyFileBytes, 'k'),
       std::string(cli::kMaxKeyFileBytes, 'k')},
      {"over the size limit", std::string(cli::kMaxKeyFileBytes + 1, 'k'), std::nullopt},
  };
  TempDir dir;
  OfflinePlatform p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one file name; writePrivate removes the old file, so neither its content nor
    // its mode carries over.
    const std::string path = writePrivate(dir, "key", c.content);
    base::Result<std::string> key = cli::readKeyFile(p.files, path);
    if (!c.key) {
      ASSERT_FALSE(key);
      // The message names the variable and the path but none of the content, which could be a key.
      EXPECT_EQ("TAGMEND_API_KEY_FILE: " + path + " must hold only the key, on one line",
                key.error().message());
    } else {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*c.key, *key);
    }
  }

  // The content is a valid key, so the refusal can only come from who may read the file.
  const std::string open = dir.write("open-key", "sk-open\n");
  openToOthers(open);
  base::Result<std::string> refused = cli::readKeyFile(p.files, open);
  ASSERT_FALSE(refused);
  EXPECT_EQ("TAGMEND_API_KEY_FILE: " + open + " is open to " + othersNamed() +
                ", so its key is not used; " + platform::privateFileAdvice(open),
            refused.error().message());

  EXPECT_EQ("TAGMEND_API_KEY_FILE: " + dir.path() + " is not a regular file",
            cli::readKeyFile(p.files, dir.path()).error().message());
  const std::string missing = dir.file("missing");
  base::Result<std::string> absent = cli::readKeyFile(p.files, missing);
  ASSERT_FALSE(absent);
  // What follows the colon is left unchecked because it differs between systems, so the test asks
  // only that the message begins with this text.
  EXPECT_EQ(0u, absent.error().message().find("TAGMEND_API_KEY_FILE: open " + missing + ": "));
}

// The key comes from the last level that gives one: the file, the store's credential for the
// base URL, the key file, the variable, the flag. A key file that cannot be taken leaves no key
// at all, whatever the levels below hold; a store that cannot be read leaves the file's.
TEST_F(LoadConfig, TakesTheKeyFromItsLastLevel) {
  struct Case {
    const char* name;
    bool file;            // ~/.tagmend.yaml holds file-key
    bool credential;      // the store holds store-key for the base URL in use
    const char* keyFile;  // TAGMEND_API_KEY_FILE names a file holding this; "open": one others
                          // can read; nullptr: unset
    bool variable;        // TAGMEND_API_KEY=env-key
    bool flag;            // --key flag-key
    const char* key;
    cli::Source source;
    bool problem;  // keyProblem is set
  };
  using cli::Source;
  // The file and the credential are both present in the last two rows. With the open key file on
  // top they are not fallen back to, so the key is empty and a problem is reported. With the
  // variable above it the key file is not judged at all, so the same open file causes no problem.
  const Case cases[] = {
      {"nothing", false, false, nullptr, false, false, "", Source::kDefault, false},
      {"file", true, false, nullptr, false, false, "file-key", Source::kFile, false},
      {"credential", false, true, nullptr, false, false, "store-key", Source::kCredential, false},
      {"credential over file", true, true, nullptr, false, false, "store-key", Source::kCredential,
       false},
      {"key file over credential", true, true, "keyfile-key", false, false, "keyfile-key",
       Source::kKeyFile, false},
      {"variable over key file", true, true, "keyfile-key", true, false, "env-key",
       Source::kEnvironment, false},
      {"flag over all", true, true, "keyfile-key", true, true, "flag-key", Source::kFlag, false},
      {"an open key file leaves no key", true, true, "open", false, false, "", Source::kDefault,
       true},
      {"an open key file below the variable is not read", true, true, "open", true, false,
       "env-key", Source::kEnvironment, false},
  };
  TempDir secrets;
  testsupport::FakeKeyStore store;
  // The platform holds a plain pointer to a store that lives only in this test; it is set back to
  // nullptr before the last load.
  p.os.keyStore = &store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::filesystem::remove(home.file(".tagmend.yaml"));
    if (c.file) writeConfig("api_key: file-key\nbase_url: https://file.example/api/\n");
    // The file writes the address with a slash at its end, and the store is asked for the address
    // without it, so a credential must be filed under the shortened form.
    const std::string url = c.file ? "https://file.example/api" : base::kDefaultBaseURL;
    store.secrets.clear();
    // A credential for another address is there in each row, so a lookup that ignored the address
    // would bring up "other-key".
    store.secrets["tagmend:https://other.example/api"] = "other-key";
    if (c.credential) store.secrets["tagmend:" + url] = "store-key";
    p.env = testsupport::FakeEnv();
    std::string keyFile;
    if (c.keyFile != nullptr) {
      bool open = std::string(c.keyFile) == "open";
      keyFile = writePrivate(secrets, "key", open ? "open-key\n" : std::string(c.keyFile) + "\n");
      // The file has to be written as private first and opened afterwards, since writePrivate
      // always leaves it closed to others.
      if (open) openToOthers(keyFile);
      p.env.set("TAGMEND_API_KEY_FILE", keyFile);
    }
    if (c.variable) p.env.set("TAGMEND_API_KEY", "env-key");
    p.env.set(platform::homeVariable(), home.path());
    cli::Settings settings = cli::loadSettings(p.os, c.flag ? "flag-key" : "", "");
    EXPECT_EQ(c.key, settings.config.APIKey);
    EXPECT_EQ(c.source, settings.keySource);
    EXPECT_EQ(c.problem, !settings.keyProblem.empty()) << settings.keyProblem;
    // The path is reported whenever the variable names a file, even when a higher level supplies
    // the key and the file goes unread.
    EXPECT_EQ(keyFile, settings.keyFile);
  }

  // The credential is the one of the base URL in use, whichever level named it.
  p.env = testsupport::FakeEnv();
  p.env.set(platform::homeVariable(), home.path());
  // The file of the last row is still there with its own key and address. The flag replaces the
  // address, its slash is dropped, and the credential found under it then beats the file's key.
  cli::Settings settings = cli::loadSettings(p.os, "", "https://other.example/api/");
  EXPECT_EQ("other-key", settings.config.APIKey);
  EXPECT_EQ("test store (tagmend:https://other.example/api)", settings.credential);
  EXPECT_EQ("the key in the test store (tagmend:https://other.example/api)",
            cli::keyOrigin(settings));

  // A store that cannot be read leaves the file's key, and says why.
  writeConfig("api_key: file-key\n");
  store.failure = "CredReadW: the stub fails";
  settings = cli::loadSettings(p.os, "", "");
  EXPECT_EQ("file-key", settings.config.APIKey);
  EXPECT_EQ(Source::kFile, settings.keySource);
  // A problem can be reported although a key was found, so keyProblem alone does not mean that
  // there is none.
  EXPECT_EQ(std::string("the test store (tagmend:") + base::kDefaultBaseURL +
                ") cannot be read: CredReadW: the stub fails",
            settings.keyProblem);

  // Without a store, nothing is asked of one.
  p.os.keyStore = nullptr;
  settings = cli::loadSettings(p.os, "", "");
  EXPECT_EQ("", settings.credential);
  EXPECT_EQ("", settings.keyProblem);
}

// The user's folders come from the variables; on Windows, where one is missing, from the
// folders Windows names; elsewhere never from anywhere else.
TEST(UserFolders, AskTheSystemWhenTheVariableIsMissing) {
  testsupport::FakeEnv env;
  // The system's folders are known to the fake on each host, so the checks outside Windows show
  // that they are left alone there and not that they were missing.
  env.setFolder(platform::Env::Folder::kProfile, "C:\\Users\\ana");
  env.setFolder(platform::Env::Folder::kLocalAppData, "C:\\Users\\ana\\AppData\\Local");
#ifdef _WIN32
  EXPECT_EQ("C:\\Users\\ana", platform::homeDirectory(env));
  EXPECT_EQ("C:\\Users\\ana\\AppData\\Local\\tagmend", platform::stateDirectory(env));
  // An empty variable counts as missing, and so does a LOCALAPPDATA that is not an absolute path;
  // both fall back to the system's folders.
  env.set("USERPROFILE", "");
  env.set("LOCALAPPDATA", "relative");
  EXPECT_EQ("C:\\Users\\ana", platform::homeDirectory(env));
  EXPECT_EQ("C:\\Users\\ana\\AppData\\Local\\tagmend", platform::stateDirectory(env));
  env.set("USERPROFILE", "D:\\Profiles\\ana");
  env.set("LOCALAPPDATA", "D:\\Local");
  EXPECT_EQ("D:\\Profiles\\ana", platform::homeDirectory(env));
  EXPECT_EQ("D:\\Local\\tagmend", platform::stateDirectory(env));
#else
  EXPECT_FALSE(platform::homeDirectory(env));
  EXPECT_FALSE(platform::stateDirectory(env));
  // An empty HOME gives no folder, the same as one that is not set.
  env.set("HOME", "");
  EXPECT_FALSE(platform::homeDirectory(env));
  env.set("HOME", "/home/ana");
  EXPECT_EQ("/home/ana", platform::homeDirectory(env));
#endif
}

// The key removed from a configuration file, every other byte as the user wrote it.
TEST(WithoutAPIKey, RemovesTheKeyAndNothingElse) {
  struct Case {
    const char* name;
    std::string before;
    const char* after;  // nullptr: refused with `error`
    const char* error;
  };
  // The key goes with its whole line, including the comment behind it and the line end, and a
  // block scalar goes with its lines below. When the key is last, the line before keeps its line
  // end. A byte order mark stays at the front. A file without the key is an error and not an
  // unchanged text, and braces or an explicit key are refused because the key has no lines of its
  // own to remove.
  const Case cases[] = {
      {"key alone", "api_key: old\n", "", ""},
      {"key and address", "# mine\napi_key: old  # from Ana\nbase_url: https://a\n",
       "# mine\nbase_url: https://a\n", ""},
      {"key last, no line end", "base_url: https://b\napi_key: old", "base_url: https://b\n", ""},
      {"CR LF", "api_key: old\r\nbase_url: https://c\r\n", "base_url: https://c\r\n", ""},
      {"block scalar", "api_key: |\n  old\nbase_url: https://d\n", "base_url: https://d\n", ""},
      {"empty value", "api_key:\nbase_url: https://e\n", "base_url: https://e\n", ""},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "api_key: old\nother: 1\n",
       "\xEF\xBB\xBF"
       "other: 1\n",
       ""},
      {"no key", "base_url: https://f\n", nullptr, "it holds no api_key"},
      {"braces", "{api_key: old, base_url: https://g}\n", nullptr,
       "its api_key stands in a mapping written in braces"},
      {"explicit key", "? api_key\n: old\n", nullptr,
       "its api_key does not stand on lines of its own"},
      {"ignored file", "api_key: a\napi_key: b\n", nullptr,
       "the key \"api_key\" appears more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> edited = cli::withoutAPIKey(c.before);
    // Compared as a pointer, because an empty text is a valid result: it is what remains when the
    // key was the only line.
    if (c.after == nullptr) {
      ASSERT_FALSE(edited);
      EXPECT_EQ(c.error, edited.error().message());
    } else {
      ASSERT_TRUE(edited) << edited.error().message();
      EXPECT_EQ(c.after, *edited);
      // Reading the result back shows that no key is left in any form the reader would accept.
      EXPECT_FALSE(cli::readConfigFile(*edited).key);
    }
  }
}

}  // namespace
