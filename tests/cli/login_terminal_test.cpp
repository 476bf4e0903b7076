// tagmend login through the built program, as a person runs it: on a terminal, against a
// sandbox of the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "support/child.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/terminal.h"

namespace {

using namespace std::chrono_literals;

// The tests wait for this exact text, up to the blank at its end, before they type.
constexpr const char* kPrompt =
    "Paste your organization's API key (it is not shown) and press Enter: ";
// Generous: the tests run on busy machines.
constexpr auto kLimit = 60s;

// Each test gets its own sandbox, home and terminal. The program runs as a child on the terminal
// side, while the test types and reads at the other side.
class LoginOnTerminal : public ::testing::Test {
 protected:
  // Starts tagmend login with all three streams on the terminal.
  std::unique_ptr<testsupport::Child> start(std::vector<std::string> more = {}) {
    // Only the service's address is given. No key is in the environment, so login has to ask for
    // it.
    std::vector<std::string> env =
        testsupport::programEnvironment(home.path(), {"TAGMEND_API_URL=" + sandbox.baseURL()});
    env.insert(env.end(), more.begin(), more.end());
    int fd = terminal.terminal();
    auto child =
        std::make_unique<testsupport::Child>(TAGMEND_BIN, std::vector<std::string>{"login"}, env,
                                             home.path(), testsupport::ChildStreams{fd, fd, fd});
    // The child has its own copies of the descriptor. The test's copy must be closed, or the
    // terminal would stay open after the child exits and reading to its end would not finish.
    terminal.closeTerminal();
    return child;
  }
  std::string file() const {
    return testsupport::readFile(home.file(".tagmend.yaml")).value_or("");
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::PseudoTerminal terminal;
};

TEST_F(LoginOnTerminal, TakesTheKeyUnseenAndSavesItForTheUserAlone) {
  home.write(".tagmend.yaml", "# mine\nbase_url: " + sandbox.baseURL() + "\n");
  auto child = start();
  ASSERT_TRUE(terminal.readUntil(kPrompt, kLimit)) << terminal.shown();
  // The echo is off before the prompt shows.
  EXPECT_FALSE(terminal.echoes());
  // Typed only after the echo was seen to be off; earlier, the terminal itself would show the key.
  terminal.type(sandbox.apiKey() + "\n");
  // The output is drained before the wait, since a child blocked on a full terminal would not
  // exit.
  terminal.readToEnd(kLimit);
  int status = child->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << terminal.shown();
  EXPECT_EQ(std::string::npos, terminal.shown().find(sandbox.apiKey())) << terminal.shown();
  EXPECT_NE(std::string::npos, terminal.shown().find("\"status\": \"saved\"")) << terminal.shown();
  // The key lands above base_url, the first key, and the user's comment and URL stay.
  EXPECT_EQ("# mine\napi_key: \"" + sandbox.apiKey() + "\"\nbase_url: " + sandbox.baseURL() + "\n",
            file());
  struct stat st;
  ASSERT_EQ(0, ::stat(home.file(".tagmend.yaml").c_str(), &st));
  // The mask keeps the permission bits and drops the file type; 0600 lets the owner alone read and
  // write.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // The key was checked with one usage read.
  nlohmann::json requests = sandbox.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/api/v1/usage", requests[0]["target"]);
  // The terminal echoes again.
  EXPECT_TRUE(terminal.echoes());
}

TEST_F(LoginOnTerminal, AnInterruptAtThePromptGivesTheEchoBackAndSavesNothing) {
  auto child = start();
  ASSERT_TRUE(terminal.readUntil(kPrompt, kLimit)) << terminal.shown();
  terminal.type("half-typed");
  // The signal goes straight to the process, so the test does not rely on the terminal turning a
  // key press into an interrupt.
  ASSERT_EQ(0, ::kill(child->pid(), SIGINT));
  terminal.readToEnd(kLimit);
  int status = child->wait();
  // A normal exit is required, not death by the signal: the program has to live long enough to
  // restore the echo. Its status, 130, is 128 plus 2, the number of SIGINT.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(130, WEXITSTATUS(status));
  EXPECT_NE(std::string::npos, terminal.shown().find("tagmend: interrupted; nothing was saved"))
      << terminal.shown();
  EXPECT_TRUE(terminal.echoes());
  // No file at all may be left, not even an empty one.
  EXPECT_FALSE(testsupport::readFile(home.file(".tagmend.yaml")));
  EXPECT_TRUE(sandbox.requests().empty());
}

// Killed at each step, login leaves the configuration file as it was, and the copy with the
// key that a kill between its write and its rename leaves is the user's alone and goes with
// the next run of config: at the prompt, while the key is checked, right after the copy is
// written and right after it is flushed (tests/support/file_calls.cpp stops the program
// there, to be killed).
TEST(LoginKilled, LeavesTheFileWholeAndNoCopyPastTheNextRun) {
  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  const std::string before = "# mine\nbase_url: " + sandbox.baseURL() + "\n";
  struct Case {
    const char* step;
    const char* stopAfter;  // the call of tests/support/file_calls.cpp to stop after
    bool checking;          // killed while the service holds the key's check
  };
  const Case cases[] = {
      {"at the prompt", nullptr, false},
      {"while the key is checked", nullptr, true},
      {"after the copy is written", "write:1", false},
      {"after the copy is flushed", "name:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    home.write(".tagmend.yaml", before);
    sandbox.reset();
    if (c.checking) {
      sandbox.script({{"path", "/api/v1/usage"}, {"stall_ms", 600000}, {"body", "{}"}});
    }
    std::vector<std::string> env = {"TAGMEND_API_URL=" + sandbox.baseURL()};
    if (c.stopAfter != nullptr) {
      env.insert(env.end(),
                 {"LD_PRELOAD=" TAGMEND_FILE_CALLS_LIB, "ASAN_OPTIONS=verify_asan_link_order=0",
                  std::string("TAGMEND_TEST_STOP_AFTER=") + c.stopAfter});
    }
    testsupport::PseudoTerminal terminal;
    int fd = terminal.terminal();
    testsupport::Child child(TAGMEND_BIN, {"login"},
                             testsupport::programEnvironment(home.path(), env), home.path(),
                             testsupport::ChildStreams{fd, fd, fd});
    terminal.closeTerminal();
    ASSERT_TRUE(terminal.readUntil(kPrompt, kLimit)) << terminal.shown();
    if (c.stopAfter != nullptr || c.checking) terminal.type(sandbox.apiKey() + "\n");
    if (c.checking) {
      ASSERT_TRUE(testsupport::PseudoTerminal::waitFor([&] { return !sandbox.requests().empty(); },
                                                       kLimit));
    }
    if (c.stopAfter != nullptr) {
      ASSERT_TRUE(WIFSTOPPED(child.waitStoppedOrEnded()));
    }
    ASSERT_EQ(0, ::kill(child.pid(), SIGKILL));
    (void)child.wait();

    EXPECT_EQ(before, testsupport::readFile(home.file(".tagmend.yaml")));
    std::vector<std::string> names = testsupport::namesIn(home.path());
    if (c.stopAfter == nullptr) {
      EXPECT_EQ(std::vector<std::string>{".tagmend.yaml"}, names);
      continue;
    }
    ASSERT_EQ(2u, names.size());
    const std::string copy = home.file(names[0]);
    EXPECT_TRUE(names[0].starts_with(".tagmend-") && names[0].ends_with(".yaml")) << names[0];
    EXPECT_NE(std::string::npos, testsupport::readFile(copy).value_or("").find(sandbox.apiKey()));
    struct stat st;
    ASSERT_EQ(0, ::stat(copy.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    testsupport::RunResult r =
        testsupport::runTagmend({"--key", "sk-flag", "config"}, {}, "", home.path());
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(std::vector<std::string>{".tagmend.yaml"}, testsupport::namesIn(home.path()));
    EXPECT_EQ(before, testsupport::readFile(home.file(".tagmend.yaml")));
  }
}

// Without a terminal the key is never asked for; --key-stdin takes it from the pipe.
TEST(LoginWithoutTerminal, RefusesUnlessTheKeyComesOnStandardInput) {
  // The steps below share one home and build on each other: the refused logins must leave it
  // empty, and the usage runs need the file that the third login saves.
  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  std::map<std::string, std::string> env = {{"TAGMEND_API_URL", sandbox.baseURL()}};
  testsupport::RunResult r =
      testsupport::runTagmend({"login"}, env, sandbox.apiKey() + "\n", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(
      "tagmend: standard input is not a terminal; to give the key there, run tagmend login "
      "--key-stdin\n",
      r.err);
  EXPECT_FALSE(testsupport::readFile(home.file(".tagmend.yaml")));

  // The service is asked before anything is written, so a refused key leaves no file.
  r = testsupport::runTagmend({"login", "--key-stdin"}, env, "wrong-key\n", home.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(
      "tagmend: the service refused the key: API HTTP 401: {\"error\":\"invalid API key\"}; "
      "nothing was saved\n",
      r.err);
  EXPECT_FALSE(testsupport::readFile(home.file(".tagmend.yaml")));

  r = testsupport::runTagmend({"login", "--key-stdin"}, env, sandbox.apiKey() + "\n", home.path());
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(std::string::npos, r.out.find(sandbox.apiKey()));
  // The line end from the pipe is not part of the key, and the URL from the environment is not
  // copied into the file.
  EXPECT_EQ("api_key: \"" + sandbox.apiKey() + "\"\n",
            testsupport::readFile(home.file(".tagmend.yaml")).value_or(""));

  // The next run takes the key from the file, and says so when the service refuses it.
  r = testsupport::runTagmend({"usage"}, env, "", home.path());
  EXPECT_EQ(0, r.exitCode) << r.err;
  home.write(".tagmend.yaml", "api_key: stale-key\n");
  r = testsupport::runTagmend({"usage"}, env, "", home.path());
  EXPECT_EQ(
      "tagmend: API HTTP 401: {\"error\":\"invalid API key\"}; the service refused the key in "
      "~/.tagmend.yaml\n",
      r.err);
  // The stale key is still in the file, so naming TAGMEND_API_KEY shows that the message follows
  // the key really sent. The flag is tried the same way below.
  r = testsupport::runTagmend(
      {"usage"}, {{"TAGMEND_API_URL", sandbox.baseURL()}, {"TAGMEND_API_KEY", "env-key"}}, "",
      home.path());
  EXPECT_EQ(
      "tagmend: API HTTP 401: {\"error\":\"invalid API key\"}; the service refused the key from "
      "TAGMEND_API_KEY\n",
      r.err);
  r = testsupport::runTagmend({"--key", "flag-key", "usage"}, env, "", home.path());
  EXPECT_EQ(
      "tagmend: API HTTP 401: {\"error\":\"invalid API key\"}; the service refused the key from "
      "--key\n",
      r.err);
}

}  // namespace
