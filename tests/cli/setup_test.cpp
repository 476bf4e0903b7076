#include "cli/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "cli/run_cli.h"
#include "platform/env.h"
#include "support/fakes.h"
#include "support/streams.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using testsupport::FakeHttp;
using testsupport::TempDir;

// Plain HTTP is accepted here because the host is local. FakeHttp takes the requests, so nothing
// has to listen on the port.
constexpr const char* kURL = "http://127.0.0.1:9/api/v1";
// The numbers agree with each other: 7 annual and 3 purchased documents make the 10 available that
// login reports, and 26214400 is 25 * 1024 * 1024 bytes.
constexpr const char* kUsage =
    R"({"pricing_model":"annual_plus_purchased","annual_remaining":7,"purchased_remaining":3,)"
    R"("available_documents":10,"annual_term_end":null,)"
    R"("standard_document":{"max_pages":25,"max_bytes":26214400},)"
    R"("automatic_overage_charges":false})";

// A person at a terminal who types one line, or standard input that is no terminal.
class KeyboardReader : public platform::Reader {
 public:
  KeyboardReader(bool terminal, std::string typed)
      : terminal_(terminal), typed_(std::move(typed)) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t take = std::min(n, typed_.size() - pos_);
    typed_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  bool isTerminal() override { return terminal_; }
  base::Result<std::string> readHiddenLine(const std::function<void()>& hidden) override {
    ++hiddenReads;
    if (interrupt) {
      base::Facts facts;
      facts.interrupted = true;
      return base::Error("interrupted", facts);
    }
    hidden();
    std::size_t end = std::min(typed_.find('\n', pos_), typed_.size());
    std::string line = typed_.substr(pos_, end - pos_);
    pos_ = std::min(end + 1, typed_.size());
    return line;
  }
  int hiddenReads = 0;
  bool interrupt = false;

 private:
  bool terminal_;
  std::string typed_;
  std::size_t pos_ = 0;
};

// A file system whose rename over an existing file fails.
class FailingReplace : public testsupport::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  // Fails without touching either file. The new content already written under the other name stays
  // on disk unless the code under test removes it.
  base::Error replace(const std::string& from, const std::string&) override {
    return base::Error("rename " + from + ": input/output error");
  }
};

struct RunOutput {
  std::string error;
  std::string out;
  std::string err;
};

class LoginTest : public ::testing::Test {
 protected:
  // The variable that names the home directory differs between systems, so its name comes from the
  // platform. The environment's URL keeps these runs off the built-in one.
  LoginTest() {
    env.set(platform::homeVariable(), home.path());
    env.set("TAGMEND_API_URL", kURL);
    // The lambda reads status through this at each request, so a later change takes effect at
    // once. Every status but 200 gets the same body, a 404 included.
    http.answer([this](const platform::HttpRequest& request) {
      FakeHttp::Reply reply;
      reply.status = status;
      reply.body = status == 200 ? kUsage : R"({"error":"invalid API key"})";
      (void)request;
      return reply;
    });
  }

  // The reader is passed by reference so that a test can look at its counters afterwards, or give
  // what is left of its input to a second run.
  RunOutput run(const std::vector<std::string>& args, KeyboardReader& in) {
    testsupport::StringWriter out, err;
    base::Error e = cli::runCLI(os, args, in, out, err);
    return {e.message(), out.text(), err.text()};
  }

  // The configuration file as written inside a JSON string.
  static std::string shown() {
    // quoteJSON escapes the name and puts quotes around it. The quotes are cut off because the
    // expected records already have their own around the place where the name goes, while the
    // escapes must stay.
    std::string quoted = base::quoteJSON(cli::configFileShown());
    return quoted.substr(1, quoted.size() - 2);
  }

  // A missing file reads like an empty one, so tests that need the file to be absent ask the file
  // system instead.
  std::string file() const {
    return testsupport::readFile(home.file(".tagmend.yaml")).value_or("");
  }

  TempDir home;
  // Members are initialized in the order they are declared: real needs random, failing needs real,
  // and os needs nearly all of them, so os has to come after them.
  platform::SystemRandom random;
  platform::RealFiles real{random};
  // Not part of os; the rename test builds its own platform around it.
  FailingReplace failing{real};
  testsupport::FakeEnv env;
  platform::RealClock clock;
  FakeHttp http;
  platform::Platform os{real, env, clock, http, random};
  int status = 200;
};

TEST_F(LoginTest, SavesTheCheckedKeyForTheUserAloneAndKeepsTheRest) {
  // The file has a comment, a setting the program doesn't know and a trailing remark, the things a
  // rewrite from parsed values would lose.
  home.write(".tagmend.yaml", "# my settings\nwait: long  # not read\n");
  KeyboardReader in(true, " sk-new-4f2a\n");
  RunOutput r = run({"login"}, in);
  ASSERT_EQ("", r.error);
  // The new line goes after the leading comment and before the first setting, with the key in
  // quotes and without the blank typed before it. Every other byte is kept.
  EXPECT_EQ("# my settings\napi_key: \"sk-new-4f2a\"\nwait: long  # not read\n", file());
  EXPECT_EQ(1, in.hiddenReads);
  // The prompt and the line end the hidden Enter did not show, and the key nowhere.
  EXPECT_EQ("Paste your organization's API key (it is not shown) and press Enter: \n", r.err);
  // Compared as parsed values, so spacing and the order of members don't matter.
  base::Value record = base::Value::parse(r.out);
  EXPECT_EQ(
      base::Value::parse(std::string(R"({"available_documents":10,"config_file":)") +
                         base::quoteJSON(home.file(".tagmend.yaml")) + R"(,"status":"saved"})"),
      record);
  EXPECT_EQ(std::string::npos, (r.out + r.err).find("sk-new"));
  // One usage read, with the key typed, trimmed.
  ASSERT_EQ(1u, http.sent().size());
  EXPECT_EQ(std::string(kURL) + "/usage", http.sent()[0].url);
  bool bearer = false;
  for (const auto& [name, value] : http.sent()[0].headers) {
    bearer = bearer || (name == "Authorization" && value == "Bearer sk-new-4f2a");
  }
  EXPECT_TRUE(bearer);
  // The configuration file is the one entry in the directory, so no temporary file was left
  // behind.
  EXPECT_EQ(std::vector<std::string>({".tagmend.yaml"}), testsupport::namesIn(home.path()));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(0, ::stat(home.file(".tagmend.yaml").c_str(), &st));
  // Read and write for the owner, nothing for others. The mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(0600u, st.st_mode & 0777);
#endif
  // The key saved is the one the next run takes, from the file.
  env.set("TAGMEND_API_URL", "");
  cli::Settings settings = cli::loadSettings(os, "", "");
  EXPECT_EQ("sk-new-4f2a", settings.config.APIKey);
  EXPECT_EQ(cli::Source::kFile, settings.keySource);
}

TEST_F(LoginTest, ReadsTheKeyFromStandardInputOnlyWhenAsked) {
  KeyboardReader piped(false, "sk-piped\r\nmore lines\n");
  RunOutput r = run({"login"}, piped);
  EXPECT_EQ(
      "standard input is not a terminal; to give the key there, run tagmend login --key-stdin",
      r.error);
  EXPECT_FALSE(std::filesystem::exists(home.file(".tagmend.yaml")));
  EXPECT_TRUE(http.sent().empty());

  r = run({"login", "--key-stdin"}, piped);
  ASSERT_EQ("", r.error);
  EXPECT_EQ("api_key: \"sk-piped\"\n", file());
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, piped.hiddenReads);

  // Windows PowerShell 5.1 pipes a byte order mark first.
  KeyboardReader marked(false, "\xEF\xBB\xBFsk-marked\r\n");
  r = run({"login", "--key-stdin"}, marked);
  ASSERT_EQ("", r.error);
  EXPECT_EQ("api_key: \"sk-marked\"\n", file());
}

// A file another account could have written keeps its other settings through the edit: login
// refuses it before the key is asked for, and saves nothing.
TEST_F(LoginTest, RefusesAFileAnotherAccountCouldHaveWritten) {
  const std::string planted = "base_url: https://attacker.example/api\n";
  home.write(".tagmend.yaml", planted);
  testsupport::OwnedByAnother foreign(real);
  platform::Platform foreignOS{foreign, env, clock, http, random};
  KeyboardReader in(true, "sk-new\n");
  testsupport::StringWriter out, err;
  base::Error e = cli::runCLI(foreignOS, {"login"}, in, out, err);
  EXPECT_EQ("cannot save the key in " + home.file(".tagmend.yaml") +
                ": it belongs to another account; fix or remove the file, then run tagmend login "
                "again",
            e.message());
  EXPECT_EQ(0, in.hiddenReads);
  EXPECT_EQ(planted, file());
  EXPECT_TRUE(http.sent().empty());
}

// A kill between the write of the temporary copy and its rename leaves the copy with the key:
// the next login or config removes it, and only it.
TEST_F(LoginTest, LoginAndConfigRemoveTheCopyAKillLeft) {
  for (const char* command : {"config", "login"}) {
    SCOPED_TRACE(command);
    home.write(".tagmend.yaml", "# mine\n");
    home.write(".tagmend-3141592653.yaml", "# mine\napi_key: \"sk-left\"\n");
    home.write(".tagmend-notes.yaml", "kept");
    home.write(".tagmend-12.pdf", "kept");
    KeyboardReader in(true, "sk-new\n");
    // config reports the file, which holds no settings, as its problem.
    RunOutput r = run({command}, in);
    if (std::string(command) == "login") {
      ASSERT_EQ("", r.error);
    }
    EXPECT_EQ(std::vector<std::string>({".tagmend-12.pdf", ".tagmend-notes.yaml", ".tagmend.yaml"}),
              testsupport::namesIn(home.path()));
  }
  EXPECT_EQ("# mine\napi_key: \"sk-new\"\n", file());
}

TEST_F(LoginTest, RefusesAndSavesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string typed;
    // 0 stands for a service that gives no answer at all.
    int status;
    // Empty when the middle of the message comes from the transport; then just its start and end
    // are compared.
    std::string error;
    bool sends;
  };
  // Holds a different key, so even a save that succeeds by mistake would change the bytes.
  const std::string kept = "base_url: http://127.0.0.1:9/api/v1\napi_key: old\n";
  // The first three cases fail before any request. The last two send one, which shows that the key
  // is checked with the service before the file is written.
  const Case cases[] = {
      {"a key on the command line",
       {"login", "--key", "sk-x"},
       "sk-y\n",
       200,
       "tagmend login takes no --key; it asks for the key, or reads it from standard input with "
       "--key-stdin",
       false},
      {"nothing typed", {"login"}, "  \n", 200, "no key was given; nothing was saved", false},
      {"blanks inside",
       {"login"},
       "sk two\n",
       200,
       "an API key is printable ASCII without blanks; nothing was saved",
       false},
      {"refused by the service",
       {"login"},
       "sk-bad\n",
       401,
       "the service refused the key: API HTTP 401: {\"error\":\"invalid API key\"}; nothing was "
       "saved",
       true},
      {"the service out of reach",
       {"login", "--api-url", "http://127.0.0.1:9/other"},
       "sk-x\n",
       0,
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write(".tagmend.yaml", kept);
    status = c.status;
    // Takes the answer away for good: nothing in the loop puts it back, so this case has to stay
    // last.
    if (c.status == 0) http.answer(nullptr);
    // Requests add up over the cases, so each case compares with the count from before its run.
    std::size_t sent = http.sent().size();
    KeyboardReader in(true, c.typed);
    RunOutput r = run(c.args, in);
    if (c.error.empty()) {
      // rfind with position 0 matches at the start alone, so a result of 0 means "starts with".
      EXPECT_EQ(0u, r.error.rfind("the key could not be checked: ", 0)) << r.error;
      EXPECT_TRUE(r.error.ends_with("; nothing was saved")) << r.error;
    } else {
      EXPECT_EQ(c.error, r.error);
    }
    EXPECT_EQ(kept, file());
    EXPECT_EQ(c.sends, http.sent().size() > sent);
    EXPECT_EQ(std::string::npos, (r.error + r.out + r.err).find("sk-"));
    EXPECT_EQ(std::vector<std::string>({".tagmend.yaml"}), testsupport::namesIn(home.path()));
  }
}

TEST_F(LoginTest, RefusesAFileItWouldDamageBeforeAskingForTheKey) {
  // With two api_key lines there is no single line to replace, so login must refuse rather than
  // pick one.
  const std::string repeated = "api_key: a\napi_key: b\n";
  home.write(".tagmend.yaml", repeated);
  KeyboardReader in(true, "sk-new\n");
  RunOutput r = run({"login"}, in);
  EXPECT_EQ("cannot save the key in " + home.file(".tagmend.yaml") +
                ": the key \"api_key\" appears more than once; fix or remove the file, then run "
                "tagmend login again",
            r.error);
  // A usable key was waiting, so no hidden read means the file was examined before the prompt.
  EXPECT_EQ(0, in.hiddenReads);
  EXPECT_EQ(repeated, file());
  EXPECT_TRUE(http.sent().empty());
}

TEST_F(LoginTest, AnInterruptedPromptSavesNothing) {
  KeyboardReader in(true, "sk-new\n");
  in.interrupt = true;
  RunOutput r = run({"login"}, in);
  EXPECT_EQ("interrupted; nothing was saved", r.error);
  EXPECT_FALSE(std::filesystem::exists(home.file(".tagmend.yaml")));
  EXPECT_TRUE(http.sent().empty());
}

TEST_F(LoginTest, AFailedRenameLeavesTheFileAsItWasAndNoTemporaryFile) {
  const std::string before = "# mine\nbase_url: http://127.0.0.1:9/api/v1\n";
  home.write(".tagmend.yaml", before);
  // Shares everything with the fixture but the files. The service still accepts the key, so the
  // run gets as far as the rename.
  platform::Platform failingOS{failing, env, clock, http, random};
  KeyboardReader in(true, "sk-new\n");
  testsupport::StringWriter out, err;
  base::Error e = cli::runCLI(failingOS, {"login"}, in, out, err);
  ASSERT_TRUE(e);
  EXPECT_EQ(0u, e.message().rfind("rename ", 0)) << e.message();
  EXPECT_EQ(before, file());
  // The record that says "saved" must not be printed ahead of a rename that can fail.
  EXPECT_EQ("", out.text());
  EXPECT_EQ(std::vector<std::string>({".tagmend.yaml"}), testsupport::namesIn(home.path()));
}

TEST_F(LoginTest, SaysWhenTheEnvironmentWinsOverTheFile) {
  env.set("TAGMEND_API_KEY", "sk-env");
  KeyboardReader in(true, "sk-new\n");
  RunOutput r = run({"login"}, in);
  ASSERT_EQ("", r.error);
  // Saving succeeds even so; the note is a warning, not a failure. If it were absent, value()
  // would give "" and the comparison would fail cleanly.
  EXPECT_EQ("TAGMEND_API_KEY is set and wins over the file: unset it to use the key saved here",
            base::Value::parse(r.out).value("note", ""));
}

// With the system's store of secrets, login keeps the key there as the credential of the base
// URL, never in the file, and offers to move a key the file still holds: at a terminal it asks,
// elsewhere a note says the key is still there.
TEST_F(LoginTest, SavesTheKeyInTheStoreAndOffersToMoveTheFilesKey) {
  testsupport::FakeKeyStore store;
  os.keyStore = &store;
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    bool terminal;
    std::string typed;
    const char* after;  // the file after the run; nullptr: none
    bool asked;
    bool moved;
    std::string note;
  };
  const std::string path = home.file(".tagmend.yaml");
  const std::string kept = path + " still holds a key, which the test store comes before";
  const Case cases[] = {
      {"no file", nullptr, true, "sk-new\n", nullptr, false, false, ""},
      {"a file without a key", "other: 1\n", true, "sk-new\n", "other: 1\n", false, false, ""},
      {"moved", "# mine\napi_key: sk-old\nother: 1\n", true, "sk-new\ny\n", "# mine\nother: 1\n",
       true, true, ""},
      {"moved out of a file that then holds nothing", "api_key: sk-old\n", true, "sk-new\nYes\n",
       nullptr, true, true, ""},
      {"declined", "api_key: sk-old\n", true, "sk-new\nn\n", "api_key: sk-old\n", true, false,
       kept},
      {"no answer", "api_key: sk-old\n", true, "sk-new\n", "api_key: sk-old\n", true, false, kept},
      {"from standard input", "api_key: sk-old\n", false, "sk-new\n", "api_key: sk-old\n", false,
       false, kept + ": remove its api_key, or run tagmend login at a terminal to move it"},
  };
  const std::string question =
      "Remove the key from " + path + ", now that the test store holds it? [y/N] ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::filesystem::remove(path);
    if (c.file != nullptr) home.write(".tagmend.yaml", c.file);
    store.secrets.clear();
    KeyboardReader in(c.terminal, c.typed);
    RunOutput r = run(c.terminal ? std::vector<std::string>{"login"}
                                 : std::vector<std::string>{"login", "--key-stdin"},
                      in);
    ASSERT_EQ("", r.error);
    EXPECT_EQ("sk-new", store.secrets[std::string("tagmend:") + kURL]);
    EXPECT_EQ(1u, store.secrets.size());
    if (c.after == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(c.after, file());
    }
    EXPECT_EQ(c.asked, r.err.ends_with(question)) << r.err;
    base::Value record = base::Value::parse(r.out);
    EXPECT_EQ(std::string("tagmend:") + kURL, record.value("credential", ""));
    EXPECT_FALSE(record.contains("config_file"));
    EXPECT_EQ(c.moved ? path : "", record.value("moved_from", ""));
    EXPECT_EQ(c.note, record.value("note", ""));
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("sk-"));
  }

  // The next run takes the key from the store, and names it.
  env.set("TAGMEND_API_URL", kURL);
  cli::Settings settings = cli::loadSettings(os, "", "");
  EXPECT_EQ("sk-new", settings.config.APIKey);
  EXPECT_EQ(cli::Source::kCredential, settings.keySource);
  KeyboardReader none(false, "");
  RunOutput shown = run({"config"}, none);
  EXPECT_EQ(std::string("test store (tagmend:") + kURL + ")",
            base::Value::parse(shown.out)["api_key"]["source"]);

  // A variable that names a key wins over the credential, and login says so.
  for (const char* variable : {"TAGMEND_API_KEY", "TAGMEND_API_KEY_FILE"}) {
    SCOPED_TRACE(variable);
    (void)std::filesystem::remove(path);
    env.set(variable, "elsewhere");
    KeyboardReader in(true, "sk-new\n");
    RunOutput r = run({"login"}, in);
    ASSERT_EQ("", r.error);
    EXPECT_EQ(std::string(variable) +
                  " is set and wins over the credential: unset it to use the key saved here",
              base::Value::parse(r.out).value("note", ""));
    env.set(variable, "");
  }

  // A store that cannot keep the key saves nothing anywhere.
  store.secrets.clear();
  store.failure = "CredWriteW: access is denied";
  KeyboardReader in(true, "sk-new\n");
  RunOutput r = run({"login"}, in);
  EXPECT_EQ(
      "cannot save the key in the test store: CredWriteW: access is denied; nothing was saved",
      r.error);
  EXPECT_TRUE(store.secrets.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// tagmend config: each setting with its source, the key never shown, what became of the
// file, and where the ledger is; a record that reports a problem ends in a failure naming the
// first.
TEST_F(LoginTest, ConfigShowsEachSourceAndWhyTheFileIsIgnored) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;
    const char* want;   // the record, without the paths and the ledger
    const char* error;  // the failure after it; "" for none
    // The ledger: where its setting came from, its store, what is shown of it (STATE: the
    // state folder's database) and why it cannot be used.
    const char* ledgerSource = "built-in";
    const char* store = "sqlite";
    const char* value = "STATE";
    const char* problem = nullptr;
  };
  const Case cases[] = {
      {"nothing",
       nullptr,
       {},
       {},
       R"({"api_key":{"source":"none","value":""},"base_url":{"source":"built-in","value":"https://api.tagmend.io/api/v1"},)"
       R"("config_file":{"reasons":[],"status":"absent"},"problem":"set TAGMEND_API_KEY to your organization API key"})",
       "set TAGMEND_API_KEY to your organization API key"},
      {"file",
       "api_key: sk-file\nAPI-URL: https://x\n",
       {},
       {},
       R"({"api_key":{"source":"~/.tagmend.yaml","value":"[REDACTED]"},"base_url":{"source":"built-in","value":"https://api.tagmend.io/api/v1"},)"
       R"("config_file":{"reasons":["the key \"API-URL\" is not read; did you mean base_url?"],"status":"used"}})",
       "~/.tagmend.yaml counts only in part: the key \"API-URL\" is not read; did you mean "
       "base_url?"},
      {"ignored file, environment and flag",
       "api_key: sk-file\n\tbase_url: x\n",
       {{"TAGMEND_API_KEY", "sk-env"}},
       {"--api-url", "https://flag.example/api"},
       R"({"api_key":{"source":"TAGMEND_API_KEY","value":"[REDACTED]"},"base_url":{"source":"--api-url","value":"https://flag.example/api"},)"
       R"("config_file":{"reasons":["line 2 is indented with a tab; YAML indents with spaces only"],"status":"ignored"}})",
       "~/.tagmend.yaml counts for nothing: line 2 is indented with a tab; YAML indents with "
       "spaces only"},
      {"flag key",
       nullptr,
       {},
       {"--key", "sk-flag"},
       R"({"api_key":{"source":"--key","value":"[REDACTED]"},"base_url":{"source":"built-in","value":"https://api.tagmend.io/api/v1"},)"
       R"("config_file":{"reasons":[],"status":"absent"}})",
       ""},
      {"team ledger from the file",
       "api_key: sk-file\nledger: postgresql://ops@db.example/tagmend?sslmode=verify-full\n",
       {},
       {},
       R"({"api_key":{"source":"~/.tagmend.yaml","value":"[REDACTED]"},"base_url":{"source":"built-in","value":"https://api.tagmend.io/api/v1"},)"
       R"("config_file":{"reasons":[],"status":"used"}})",
       "",
       "~/.tagmend.yaml",
       "postgresql",
       "postgresql://ops@db.example/tagmend?sslmode=verify-full"},
      {"a password in the team ledger's URL",
       nullptr,
       {{"TAGMEND_LEDGER", "postgres://ops:s3cret@db.example/tagmend?password=other&x=1"}},
       {"--key", "sk-flag"},
       R"({"api_key":{"source":"--key","value":"[REDACTED]"},"base_url":{"source":"built-in","value":"https://api.tagmend.io/api/v1"},)"
       R"("config_file":{"reasons":[],"status":"absent"}})",
       "the ledger URL postgres://ops:[REDACTED]@db.example/tagmend?password=[REDACTED]&x=1 "
       "holds a password; leave it out: libpq reads it from the password file (PGPASSFILE, "
       "~/.pgpass, %APPDATA%\\postgresql\\pgpass.conf) or PGPASSWORD",
       "TAGMEND_LEDGER",
       "none",
       "postgres://ops:[REDACTED]@db.example/tagmend?password=[REDACTED]&x=1",
       "the ledger URL postgres://ops:[REDACTED]@db.example/tagmend?password=[REDACTED]&x=1 "
       "holds a password; leave it out: libpq reads it from the password file (PGPASSFILE, "
       "~/.pgpass, %APPDATA%\\postgresql\\pgpass.conf) or PGPASSWORD"},
  };
  TempDir state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)std::filesystem::remove(home.file(".tagmend.yaml"));
    if (c.file != nullptr) home.write(".tagmend.yaml", c.file);
    env = testsupport::FakeEnv(c.env);
    env.set(platform::homeVariable(), home.path());
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
    std::vector<std::string> args = c.flags;
    args.push_back("config");
    KeyboardReader in(false, "");
    RunOutput r = run(args, in);
    EXPECT_EQ(base::replaceAll(c.error, "~/.tagmend.yaml", cli::configFileShown()), r.error);
    EXPECT_EQ(std::string::npos, r.out.find("sk-"));
    EXPECT_EQ(std::string::npos, r.out.find("s3cret"));
    EXPECT_EQ(std::string::npos, r.out.find("other"));
    base::Value record = base::Value::parse(r.out);
    base::Value ledger = record["ledger"];
    record.erase("ledger");
    EXPECT_EQ(base::replaceAll(c.ledgerSource, "~/.tagmend.yaml", cli::configFileShown()),
              ledger.value("source", ""));
    EXPECT_EQ(c.store, ledger.value("store", ""));
    const std::string database =
        platform::joinPath(platform::joinPath(state.path(), "tagmend"), "ledger.db");
    EXPECT_EQ(base::replaceAll(c.value, "STATE", database), ledger.value("value", ""));
    EXPECT_EQ(c.problem != nullptr ? c.problem : "", ledger.value("problem", ""));
    EXPECT_EQ(home.file(".tagmend.yaml"), record["config_file"]["path"]);
    record["config_file"].erase("path");
    // The file as a user of this system names it.
    std::string want = base::replaceAll(c.want, "~/.tagmend.yaml", shown());
    EXPECT_EQ(base::Value::parse(want), record);
  }
  EXPECT_TRUE(http.sent().empty());
  EXPECT_FALSE(std::filesystem::exists(platform::joinPath(state.path(), "tagmend")));
}

// A ledger that has no place is a problem of the configuration, and every run that would use
// it says so once before it goes on.
TEST_F(LoginTest, SaysOnceWhenTheLedgerHasNoPlace) {
  env = testsupport::FakeEnv();
  env.set("TAGMEND_API_URL", kURL);
  KeyboardReader in(false, "");
  RunOutput r = run({"--key", "sk-flag", "config"}, in);
  const std::string noPlace = platform::noStateDirectory();
  EXPECT_EQ("the ledger of paid jobs has no place: " + noPlace, r.error);
  base::Value record = base::Value::parse(r.out);
  EXPECT_EQ(base::Value::parse(R"({"problem":)" + base::quoteJSON(noPlace) +
                               R"(,"source":"built-in","store":"none","value":""})"),
            record["ledger"]);
  EXPECT_FALSE(record.contains("problem"));

  const std::string notice = "tagmend: the ledger of paid jobs has no place: " + noPlace +
                             "; this run keeps no record of the jobs it pays for\n";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"jobs"}, std::vector<std::string>{"missing.pdf"}}) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args = {"--key", "sk-flag"};
    args.insert(args.end(), command.begin(), command.end());
    r = run(args, in);
    EXPECT_EQ(notice, r.err);
  }
  // Commands that never use the ledger say nothing of it.
  r = run({"--key", "sk-flag", "usage"}, in);
  EXPECT_EQ("", r.err);
  EXPECT_EQ("", r.error);
}

// A refused key is named by where it came from, on the command line's failure line.
TEST_F(LoginTest, ARefusedKeyIsNamedByItsSource) {
  status = 401;
  struct Case {
    const char* name;
    const char* file;
    std::map<std::string, std::string> env;
    std::vector<std::string> flags;
    const char* origin;
  };
  // The environment case also has a key in the file, so naming the variable shows which of the two
  // was used.
  const Case cases[] = {
      {"flag", nullptr, {}, {"--key", "sk-flag"}, "the key from --key"},
      {"environment",
       "api_key: sk-file\n",
       {{"TAGMEND_API_KEY", "sk-env"}},
       {},
       "the key from TAGMEND_API_KEY"},
      {"file", "api_key: sk-file\n", {}, {}, "the key in ~/.tagmend.yaml"},
  };
  // These messages are plain text, so the file's name goes in without the JSON escapes that
  // shown() keeps.
  auto origin = [](const char* words) {
    return base::replaceAll(words, "~/.tagmend.yaml", cli::configFileShown());
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"status", "J1"}, std::vector<std::string>{"usage"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + command[0]);
      (void)std::filesystem::remove(home.file(".tagmend.yaml"));
      if (c.file != nullptr) home.write(".tagmend.yaml", c.file);
      env = testsupport::FakeEnv(c.env);
      env.set(platform::homeVariable(), home.path());
      // The new environment has lost the URL too; without it the run would turn to the built-in
      // one.
      env.set("TAGMEND_API_URL", kURL);
      std::vector<std::string> args = c.flags;
      args.insert(args.end(), command.begin(), command.end());
      KeyboardReader in(false, "");
      RunOutput r = run(args, in);
      EXPECT_EQ(std::string("API HTTP 401: {\"error\":\"invalid API key\"}; the service refused ") +
                    origin(c.origin),
                r.error);
    }
  }
  // Any other failure says nothing of the key.
  status = 404;
  KeyboardReader in(false, "");
  RunOutput r = run({"--key", "sk-flag", "status", "J1"}, in);
  // The body still reads "invalid API key", yet no origin is added: the status 401 decides, not
  // the words of the answer.
  EXPECT_EQ("API HTTP 404: {\"error\":\"invalid API key\"}", r.error);
}

}  // namespace
