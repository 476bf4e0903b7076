// Hostile or broken services and interrupted runs: outside text never steers the terminal or
// splits the failure line, an interrupted download leaves nothing behind, and a finished
// job's artifact is never lost to the user.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#endif

namespace {

using testsupport::pdfNamed;
using testsupport::tinyPDF;

class Hostile : public ::testing::Test {
 protected:
  testsupport::RunResult tagmend(const std::vector<std::string>& args) {
    return testsupport::runTagmend(
        args, {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}}, "",
        home.path(), dir.path());
  }
  void script(const std::string& method, const std::string& path, int status,
              const std::string& body) {
    sandbox.script({{"method", method},
                    {"path", "/api/v1" + path},
                    {"status", status},
                    {"body", body},
                    {"times", 0}});
  }

  testsupport::Sandbox sandbox{{"--job-ms", "0"}};
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

// Exactly one line on the error stream, without any control byte before its end.
void expectOneCleanLine(const testsupport::RunResult& r) {
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ('\n', r.err.back());
  for (std::size_t i = 0; i + 1 < r.err.size(); ++i) {
    auto c = static_cast<unsigned char>(r.err[i]);
    ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "control byte " << int(c) << " at " << i;
  }
}

TEST_F(Hostile, OutsideTextIsOneLineWithItsControlBytesEscaped) {
  const std::string html = "<html>\n" + std::string(20000, 'x') + "\n</html>\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string want;  // the whole line, or its start for a long one
  };
  const Case cases[] = {
      {"terminal escapes in an error reply",
       [&] { script("GET", "/usage", 502, "\x1b]0;pwned\x07\x1b[2J caf\xc3\xa9"); },
       {"usage"},
       "tagmend: API HTTP 502: \\x1b]0;pwned\\x07\\x1b[2J caf\xc3\xa9\n"},
      // On every stream: a script reads the line a person would.
      {"C1 controls, a lone 0x9B, bidirectional and zero-width characters in an error reply",
       [&] {
         sandbox.script({{"method", "GET"},
                         {"path", "/api/v1/usage"},
                         {"status", 502},
                         {"body_hex", "c29b33326d9b324ae280aee281a6e2808befbbbfc2adff"}});
       },
       {"usage"},
       "tagmend: API HTTP 502: \\u009b32m\\x9b2J\\u202e\\u2066\\u200b\\ufeff\\u00ad\\xff\n"},
      {"a long HTML error page",
       [&] { script("GET", "/usage", 500, html); },
       {"usage"},
       "tagmend: API HTTP 500: <html>\\n" + std::string(20000, 'x') + "\\n</html>\\n\n"},
      {"a job ID with a line break",
       [&] { script("POST", "/jobs", 202, R"({"job_id":"J1\r\nX: 1","status":"queued"})"); },
       {"report.pdf"},
       "tagmend: polling stopped; resume with tagmend status J1\\r\\nX: 1: invalid job ID\n"},
      {"a failed job's explanation",
       [&] {
         script("POST", "/jobs", 202, R"({"job_id":"J1","status":"queued"})");
         script("GET", "/jobs/J1", 200,
                R"({"job_id":"J1","status":"failed","error":"bad\u001b[31m red\u007f\ttab"})");
       },
       {"report.pdf"},
       "tagmend: job J1 failed; credit returned; check status before retry: "
       "bad\\x1b[31m red\\x7f\\ttab\n"},
      {"a file name",
       [] {},
       {"missing\n\x1b[2J.pdf"},
#ifdef _WIN32
       // No such name can be created on Windows: the check of the output refuses it.
       "tagmend: open missing\\n\\x1b[2J_fixed.pdf: invalid file name; nothing was submitted\n"},
#else
       "tagmend: open missing\\n\\x1b[2J.pdf: no such file or directory\n"},
#endif
  };
  dir.write("report.pdf", tinyPDF());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.reset();
    c.arrange();
    testsupport::RunResult r = tagmend(c.args);
    expectOneCleanLine(r);
    EXPECT_EQ(c.want, r.err);
  }
}

// A reply that comes across a redirect, where the key is never sent, says so, and no word of
// it blames the key or where it came from.
TEST_F(Hostile, ARefusalAfterARedirectDoesNotBlameTheKey) {
  const std::string refused =
      "the service answered 401 at the address it redirected to; the key is not sent across a "
      "redirect";
  // The service's own address, reached without the key, refuses.
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/J2"},
                  {"status", 302},
                  {"headers", {{"Location", sandbox.baseURL() + "/usage"}}},
                  {"times", 0}});
  testsupport::RunResult r = tagmend({"status", "J2"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: " + refused + "\n", r.err);
  r = tagmend({"download", "J2", "out.pdf"});
  EXPECT_EQ("tagmend: " + refused + "\n", r.err);
  // login checks the key with a read of the balance, which a redirect sends elsewhere.
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/usage"},
                  {"status", 302},
                  {"headers", {{"Location", sandbox.baseURL() + "/jobs/J2"}}}});
  r = testsupport::runTagmend({"login", "--key-stdin"}, {{"TAGMEND_API_URL", sandbox.baseURL()}},
                              sandbox.apiKey() + "\n", home.path(), dir.path());
  EXPECT_EQ("tagmend: the key could not be checked: " + refused + "; nothing was saved\n", r.err);
  // Against the key's own refusal, which names where the key came from.
  r = testsupport::runTagmend(
      {"status", "J3"}, {{"TAGMEND_API_KEY", "wrong"}, {"TAGMEND_API_URL", sandbox.baseURL()}}, "",
      home.path(), dir.path());
  EXPECT_EQ(
      "tagmend: API HTTP 401: {\"error\":\"invalid API key\"}; the service refused the key from "
      "TAGMEND_API_KEY\n",
      r.err);
}

// The job's own record of the submission, for the job ID the service gave.
std::string submittedID(const testsupport::Sandbox& sandbox) {
  for (const auto& request : sandbox.requests()) {
    std::string target = request["target"];
    if (request["method"] == "GET" && target.find("/jobs/") != std::string::npos) {
      return target.substr(target.rfind('/') + 1);
    }
  }
  return "";
}

TEST_F(Hostile, AFinishedJobWhoseArtifactCannotBeSavedIsNamed) {
  // A review artifact's name is not checked before the upload: that outcome costs nothing.
  dir.write("review.pdf", tinyPDF());
  dir.write("review_needs-review.pdf", "earlier result");
  testsupport::RunResult r = tagmend({"review.pdf"});
  expectOneCleanLine(r);
  std::string id = submittedID(sandbox);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(
      "tagmend: open review_needs-review.pdf: file exists; job remains finished; resume with "
      "tagmend download " +
          id + " OUTPUT.pdf\n",
      r.err);
  EXPECT_EQ("earlier result", testsupport::readFile(dir.file("review_needs-review.pdf")));

  // The named job's artifact is there to fetch.
  r = tagmend({"download", id, "again.pdf"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(tinyPDF() + "\n% review copy from tagmend-sandbox: needs human review\n",
            testsupport::readFile(dir.file("again.pdf")));
}

#ifndef _WIN32
TEST_F(Hostile, ADanglingLinkAtTheOutputIsNeverFollowed) {
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/J1"},
                  {"body", R"({"job_id":"J1","status":"completed"})"}});
  sandbox.script({{"path", "/api/v1/jobs/J1/pdf"}, {"body", "%PDF-1.7 artifact\n%%EOF\n"}});
  std::string target = dir.file("elsewhere.pdf");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.file("out.pdf").c_str()));
  testsupport::RunResult r = tagmend({"download", "J1", "out.pdf"});
  expectOneCleanLine(r);
  EXPECT_EQ("tagmend: open out.pdf: file exists\n", r.err);
  EXPECT_EQ(std::vector<std::string>{"out.pdf"}, testsupport::namesIn(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The program, started in the background with its streams on /dev/null.
// An outFd that starts the program without a standard output.
constexpr int kNoOutput = -2;

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env,
        const std::string& workDir, const std::string& input = "/dev/null",
        const std::string& out = "/dev/null", const std::string& err = "/dev/null",
        int outFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (outFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    } else if (outFd == kNoOutput) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = TAGMEND_BIN;
    std::vector<char*> argv = {program.data()};
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopies = env;
    std::vector<char*> envp;
    for (std::string& e : envCopies) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn has no working directory of its own: the test's is changed around it.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(workDir);
    // The interruptions under test reach the program whatever the test runner ignores or
    // blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    std::filesystem::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the program ended.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

// Whether a temporary download file exists in the directory.
bool hasTemporaryFile(const std::string& dir) {
  for (const std::string& name : testsupport::namesIn(dir)) {
    if (name.rfind(".tagmend-", 0) == 0) return true;
  }
  return false;
}

// The first interruption winds the run down: the transfer under way ends, its temporary file
// goes, and the one line names the job that continues at the service, with the status a shell
// expects of the signal. The tool server, which a host stops by signal, still ends at once.
TEST_F(Hostile, AnInterruptedRunNamesItsJobAndLeavesNoTemporaryFile) {
  struct Case {
    int signal;
    std::vector<std::string> args;
    std::string input;  // standard input, for the tool server
    std::string err;    // the error line; empty for the tool server, which ends by the signal
    std::string out;    // what standard output starts with
  };
  const std::string session =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"download_pdf",)"
      R"("arguments":{"job_id":"J1","output_path":)" +
      nlohmann::json(dir.file("out.pdf")).dump() + "}}}\n";
  const std::string named =
      "tagmend: interrupted; job J1 continues at the service; resume with tagmend status J1\n";
  const std::string download =
      "tagmend: interrupted; job J1 stays at the service; resume with tagmend download J1 "
      "OUTPUT.pdf\n";
  const std::string batchNamed =
      "tagmend: interrupted; job J1 continues at the service; run the same batch again to "
      "resume\n";
  const Case cases[] = {
      {SIGINT, {"download", "J1", "out.pdf"}, "", download, ""},
      {SIGHUP, {"download", "J1", "out.pdf"}, "", download, ""},
      {SIGTERM, {"report.pdf"}, "", named, ""},
      {SIGQUIT, {"report.pdf"}, "", named, ""},
      {SIGINT, {"batch", "."}, "", batchNamed, "[\n  {\n    \"error\": \"interrupted; job J1"},
      {SIGTERM, {"mcp-serve"}, session, "", ""},
  };
  dir.write("report.pdf", tinyPDF());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << " during " << c.args[0]);
    sandbox.reset();
    // Every artifact starts and then stalls: the download is in progress when the signal comes.
    sandbox.script({{"method", "GET"},
                    {"path", "/api/v1/jobs/J1"},
                    {"times", 0},
                    {"body", R"({"job_id":"J1","status":"completed"})"}});
    sandbox.script({{"method", "POST"},
                    {"path", "/api/v1/jobs"},
                    {"times", 0},
                    {"status", 202},
                    {"body", R"({"job_id":"J1","status":"queued"})"}});
    sandbox.script({{"method", "GET"},
                    {"path", "/api/v1/jobs/J1/pdf"},
                    {"times", 0},
                    {"body_bytes", 1000},
                    {"stall_ms", 60000}});
    std::string input = c.input.empty() ? "/dev/null" : home.write("input.jsonl", c.input);
    std::string out = home.file("out.txt"), err = home.file("err.txt");
    Child child(c.args,
                {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TAGMEND_API_KEY=" + sandbox.apiKey(),
                 "TAGMEND_API_URL=" + sandbox.baseURL()},
                dir.path(), input, out, err);
    ASSERT_GT(child.pid(), 0);
    // The fix command's check of its output makes and removes a temporary file before the
    // upload; only the artifact's request marks the download as under way.
    auto downloading = [&] {
      bool requested = false;
      for (const auto& request : sandbox.requests()) {
        requested |= request["target"].get<std::string>().ends_with("/pdf");
      }
      return requested && hasTemporaryFile(dir.path());
    };
    for (int i = 0; i < 6000 && !downloading(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(downloading());
    ASSERT_EQ(0, ::kill(child.pid(), c.signal));
    int status = child.wait();
    if (c.err.empty()) {
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(c.signal, WTERMSIG(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(128 + c.signal, WEXITSTATUS(status));
      EXPECT_EQ(c.err, testsupport::readFile(err));
      EXPECT_EQ(0u, testsupport::readFile(out).value_or("?").rfind(c.out, 0));
    }
    EXPECT_EQ((std::vector<std::string>{"report.pdf"}), testsupport::namesIn(dir.path()));
  }
}

// An interruption that comes once the upload went out in full waits a few seconds for the
// reply, so that the job it made is named; a reply that does not come in that time leaves the
// warning that the service may have accepted the upload.
TEST_F(Hostile, AnInterruptionAfterTheUploadWaitsForTheReply) {
  struct Case {
    int stallMs;  // between the reply's head and its body
    std::string err;
  };
  const Case cases[] = {
      {1500,
       "tagmend: interrupted; job J9 continues at the service; resume with tagmend status J9\n"},
      {60000, "tagmend: interrupted after the upload was sent; the service may have accepted it\n"},
  };
  dir.write("report.pdf", tinyPDF());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallMs);
    sandbox.reset();
    sandbox.script({{"method", "POST"},
                    {"path", "/api/v1/jobs"},
                    {"status", 202},
                    {"stall_ms", c.stallMs},
                    {"body", R"({"job_id":"J9","status":"queued"})"}});
    std::string out = home.file("out.txt"), err = home.file("err.txt");
    Child child({"report.pdf"},
                {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TAGMEND_API_KEY=" + sandbox.apiKey(),
                 "TAGMEND_API_URL=" + sandbox.baseURL()},
                dir.path(), "/dev/null", out, err);
    ASSERT_GT(child.pid(), 0);
    // The sandbox records the upload once it read all of it.
    auto uploaded = [&] {
      for (const auto& request : sandbox.requests()) {
        if (request["method"] == "POST") return true;
      }
      return false;
    };
    for (int i = 0; i < 6000 && !uploaded(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(uploaded());
    ASSERT_EQ(0, ::kill(child.pid(), SIGINT));
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(130, WEXITSTATUS(status));
    EXPECT_EQ(c.err, testsupport::readFile(err));
    EXPECT_EQ((std::vector<std::string>{"report.pdf"}), testsupport::namesIn(dir.path()));
  }
}

// Waits until the pipe holds the run's first bytes. A pipe of 4096 bytes that holds any takes
// no further piece of that size, so the run's next write waits for a reader there.
bool pipeHoldsOutput(int readEnd) {
  int queued = 0;
  for (int i = 0; i < 6000 && queued == 0; ++i) {
    if (::ioctl(readEnd, FIONREAD, &queued) != 0) return false;
    if (queued == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return queued > 0;
}

// A second interruption does not wait for the run to wind down: here the run is stuck writing
// its records into a pipe that nobody reads.
TEST_F(Hostile, ASecondInterruptionEndsTheRunAtOnce) {
  // Records of long names fill the smallest pipe the system allows.
  for (int i = 0; i < 16; ++i)
    dir.write(std::string(200, 'a') + std::to_string(10 + i) + ".pdf", pdfNamed(std::to_string(i)));
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
  ASSERT_EQ(4096, ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096));
  Child child({"batch", "."},
              {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TAGMEND_API_KEY=" + sandbox.apiKey(),
               "TAGMEND_API_URL=" + sandbox.baseURL()},
              dir.path(), "/dev/null", "", "/dev/null", pipeFds[1]);
  ::close(pipeFds[1]);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(pipeHoldsOutput(pipeFds[0])) << "no record reached the pipe";
  // Two signals of one kind sent together may arrive as one; of two kinds, the lower comes
  // first.
  ASSERT_EQ(0, ::kill(child.pid(), SIGINT));
  ASSERT_EQ(0, ::kill(child.pid(), SIGTERM));
  int status = child.wait();
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  EXPECT_FALSE(hasTemporaryFile(dir.path()));
}

// A long batch cut short keeps every job it paid for: the records of the files handled,
// the interrupted file's job included, come out before the line that names that job.
TEST_F(Hostile, AnInterruptedBatchPrintsTheRecordsItHas) {
  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d%s.pdf", i,
                  i == 12   ? "-review"
                  : i == 15 ? "-stuck"
                            : "");
    names.push_back(name);
    dir.write(name, i == 7 ? "" : pdfNamed(name));  // file 7's submission fails: it is empty
  }
  dir.write("f12-review_needs-review.pdf", "earlier review");  // file 12 is finished
  std::string out = home.file("out.txt"), err = home.file("err.txt");
  Child child({"batch", "."},
              {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TAGMEND_API_KEY=" + sandbox.apiKey(),
               "TAGMEND_API_URL=" + sandbox.baseURL()},
              dir.path(), "/dev/null", out, err);
  ASSERT_GT(child.pid(), 0);
  // File 15's job never ends: once its first status read came, the run is waiting on it.
  std::string stuckID;
  for (int i = 0; i < 6000 && stuckID.empty(); ++i) {
    nlohmann::json requests = sandbox.requests();
    for (std::size_t k = 1; k < requests.size(); ++k) {
      const nlohmann::json& before = requests[k - 1];
      if (before["method"] == "POST" &&
          before["body"].get<std::string>().find("f15-stuck.pdf") != std::string::npos) {
        std::string target = requests[k]["target"];
        stuckID = target.substr(target.rfind('/') + 1);
      }
    }
    if (stuckID.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(stuckID.empty());
  ASSERT_EQ(0, ::kill(child.pid(), SIGINT));
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(130, WEXITSTATUS(status));
  EXPECT_EQ("tagmend: interrupted; job " + stuckID +
                " continues at the service; run the same batch again to resume (5 files not "
                "started)\n",
            testsupport::readFile(err));

  nlohmann::json doc =
      nlohmann::json::parse(testsupport::readFile(out).value_or(""), nullptr, false);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(20u, doc.size()) << doc.dump();
  for (std::size_t i = 15; i < doc.size(); ++i) {
    EXPECT_EQ((nlohmann::json{{"input", names[i]}, {"status", "not_started"}}), doc[i]);
  }
  for (std::size_t i = 0; i < 15; ++i) {
    const nlohmann::json& record = doc[i];
    std::string stem = names[i].substr(0, names[i].size() - 4);
    SCOPED_TRACE(names[i]);
    if (i == 6 || i == 14) {
      EXPECT_EQ(i == 6 ? "refused" : "error", record["status"]);
      EXPECT_EQ(names[i], record.value("input", ""));
      EXPECT_EQ(i != 6, record.contains("job_id"));
    } else if (i == 11) {
      EXPECT_EQ("skipped", record["status"]);
      EXPECT_EQ(stem + "_needs-review.pdf", record.value("output", ""));
      EXPECT_FALSE(record.contains("job_id"));
    } else {
      EXPECT_EQ(stem + "_fixed.pdf", record.value("output", ""));
      EXPECT_TRUE(std::filesystem::exists(dir.file(stem + "_fixed.pdf")));
    }
  }
  EXPECT_EQ(stuckID, doc[14].value("job_id", ""));
  EXPECT_FALSE(hasTemporaryFile(dir.path()));
  EXPECT_EQ("earlier review", testsupport::readFile(dir.file("f12-review_needs-review.pdf")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("f16_fixed.pdf")));
}

TEST_F(Hostile, ASignalTheProgramWasToldToIgnoreStaysIgnored) {
  // SIGHUP ignored, as nohup starts a program: the run goes on to its end.
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/J1"},
                  {"body", R"({"job_id":"J1","status":"completed"})"}});
  sandbox.script(
      {{"path", "/api/v1/jobs/J1/pdf"}, {"body", "%PDF-1.7 artifact\n%%EOF\n"}, {"stall_ms", 300}});
  testsupport::RunResult r = testsupport::runProgram(
      "/bin/sh",
      {"-c", "trap '' HUP; \"$0\" \"$@\" & child=$!; sleep 0.1; kill -HUP $child; wait $child",
       TAGMEND_BIN, "download", "J1", "out.pdf"},
      {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}}, "",
      home.path(), dir.path());
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("%PDF-1.7 artifact\n%%EOF\n", testsupport::readFile(dir.file("out.pdf")));
}
// A result that cannot be written out (no standard output, a reader gone) still names every
// job it holds, on the error line: the credit was spent.
TEST_F(Hostile, AResultThatCannotBeWrittenStillNamesItsJobs) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(),
                                  "TAGMEND_API_KEY=" + sandbox.apiKey(),
                                  "TAGMEND_API_URL=" + sandbox.baseURL()};
  dir.write("report.pdf", tinyPDF());
  // A review job to retry.
  dir.write("review.pdf", pdfNamed("review.pdf"));
  testsupport::RunResult reviewed = tagmend({"submit", "review.pdf"});
  ASSERT_EQ(0, reviewed.exitCode) << reviewed.err;
  std::string reviewJob = nlohmann::json::parse(reviewed.out)["job_id"];
  ASSERT_EQ(0, tagmend({"status", reviewJob}).exitCode);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool pipeGone;  // a pipe whose reader is gone, else no standard output at all
    std::size_t jobs;
  };
  const Case cases[] = {
      {"submit", {"submit", "report.pdf"}, false, 1},
      {"submit into a broken pipe", {"submit", "report.pdf"}, true, 1},
      {"retry", {"retry", reviewJob}, false, 1},
      {"fix", {"report.pdf"}, true, 1},
      {"batch", {"batch", "."}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("report_fixed.pdf"));
    std::filesystem::remove(dir.file("review_needs-review.pdf"));
    std::string err = home.file("err.txt");
    int pipeFds[2] = {-1, -1};
    if (c.pipeGone) {
      ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
      ::close(pipeFds[0]);
    }
    Child child(c.args, env, dir.path(), "/dev/null", "", err, c.pipeGone ? pipeFds[1] : kNoOutput);
    if (c.pipeGone) ::close(pipeFds[1]);
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    std::string line = testsupport::readFile(err).value_or("");
    std::string reason = c.pipeGone ? "broken pipe" : "bad file descriptor";
    std::smatch found;
    std::vector<std::string> named;
    std::string rest = line;
    while (std::regex_search(rest, found, std::regex("job_[0-9a-f]{16}"))) {
      if (std::find(named.begin(), named.end(), found.str()) == named.end()) {
        named.push_back(found.str());
      }
      rest = found.suffix();
    }
    ASSERT_EQ(c.jobs, named.size()) << line;
    std::string want =
        c.jobs == 1 ? "tagmend: write standard output: " + reason + "; job " + named[0] +
                          " was not shown; see it with tagmend status " + named[0] + "\n"
                    : "tagmend: write standard output: " + reason + "; jobs " + named[0] + " " +
                          named[1] + " were not shown; see each with tagmend status JOB_ID\n";
    EXPECT_EQ(want, line);
    // Every job named is one the service holds.
    for (const std::string& id : named) {
      EXPECT_EQ(
          200,
          sandbox.send("GET", "/api/v1/jobs/" + id, {"Authorization: Bearer " + sandbox.apiKey()})
              .status);
    }
  }
}

// A batch stopped while its standard output is a pipe nobody reads still ends at the first
// interruption, within moments, naming on its error line every job that no record it printed
// holds.
TEST_F(Hostile, AnInterruptedBatchBehindAFullPipeEndsNamingItsJobs) {
  for (int i = 0; i < 16; ++i)
    dir.write(std::string(200, 'a') + std::to_string(10 + i) + ".pdf", pdfNamed(std::to_string(i)));
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
  ASSERT_EQ(4096, ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096));
  std::string err = home.file("err.txt");
  Child child({"batch", "."},
              {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TAGMEND_API_KEY=" + sandbox.apiKey(),
               "TAGMEND_API_URL=" + sandbox.baseURL()},
              dir.path(), "/dev/null", "", err, pipeFds[1]);
  ::close(pipeFds[1]);
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(pipeHoldsOutput(pipeFds[0])) << "no record reached the pipe";
  ASSERT_EQ(0, ::kill(child.pid(), SIGINT));
  int status = child.wait();
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) shown.append(buf, n);
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(130, WEXITSTATUS(status));
  std::string line = testsupport::readFile(err).value_or("");
  EXPECT_EQ(0u, line.rfind("tagmend: write standard output: interrupted", 0)) << line;
  // Every job the service made, read since, is in a record printed or named on the line.
  auto jobsIn = [](const std::string& text) {
    std::set<std::string> ids;
    std::regex id("job_[0-9a-f]{16}");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator();
         ++it) {
      ids.insert(it->str());
    }
    return ids;
  };
  std::set<std::string> told = jobsIn(shown);
  for (const std::string& id : jobsIn(line)) told.insert(id);
  std::set<std::string> made;
  for (const nlohmann::json& request : sandbox.requests()) {
    for (const std::string& id : jobsIn(request["target"].get<std::string>())) made.insert(id);
  }
  EXPECT_FALSE(made.empty());
  for (const std::string& id : made) EXPECT_EQ(1u, told.count(id)) << id << "\n" << line;
}

#endif

}  // namespace
