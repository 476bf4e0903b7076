// The process's memory holds the API key, so it never becomes a core file: not for a user who
// allows core files of any size (ulimit -c unlimited), not when a signal whose default action
// dumps core (SIGQUIT) ends the tool server or a second one ends the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

// The soft and hard limits of a process's core files, as /proc/PID/limits shows them.
std::string coreLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    const std::string label = "Max core file size";
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream fields(line.substr(label.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// The real user ID of a process, from /proc/PID/status.
uid_t realUser(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    long uid = -1;
    std::istringstream(line.substr(4)) >> uid;
    return static_cast<uid_t>(uid);
  }
  return static_cast<uid_t>(-1);
}

// The names in a directory that a core file takes ("core", "core.PID", ...).
std::vector<std::string> coreFiles(const std::string& dir) {
  std::vector<std::string> cores;
  for (const std::string& name : testsupport::namesIn(dir)) {
    if (name.rfind("core", 0) == 0) cores.push_back(name);
  }
  return cores;
}

// The arguments of /bin/sh that run the built program with core files of any size allowed,
// and, for a test run by root, as the user "nobody": the kernel shows a process that is not
// dumpable as root's in /proc, which only a process of another user tells apart.
std::vector<std::string> withCoresAllowed(const std::vector<std::string>& args, bool asNobody) {
  std::vector<std::string> all = {
      "-c",
      asNobody ? "ulimit -c unlimited && exec setpriv --reuid=65534 --regid=65534 "
                 "--clear-groups \"$0\" \"$@\""
               : "ulimit -c unlimited && exec \"$0\" \"$@\"",
      TAGMEND_BIN};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Reads from `fd` until a line feed came or the bounds ran out.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    ssize_t got = ::read(fd, &c, 1);
    if (got == 1) {
      line += c;
      if (c == '\n') break;
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  return line;
}

TEST(CoreDumps, NoCoreFileWhenASignalEndsTheToolServer) {
  testsupport::TempDir dir;
  // The program may run as another user, who writes its core file here if any.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  bool asNobody = ::geteuid() == 0;
  int in[2], out[2];
  ASSERT_EQ(0, ::pipe2(in, O_CLOEXEC));
  ASSERT_EQ(0, ::pipe2(out, O_CLOEXEC));
  testsupport::Child child(
      "/bin/sh", withCoresAllowed({"mcp-serve"}, asNobody),
      testsupport::programEnvironment(dir.path(), {"TAGMEND_API_KEY=key-held-in-memory",
                                                   "TAGMEND_API_URL=http://127.0.0.1:9/api/v1"}),
      dir.path(), {in[0], out[1], -1});
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(child.pid(), 0);
  const std::string hello =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n";
  ASSERT_EQ(static_cast<ssize_t>(hello.size()), ::write(in[1], hello.data(), hello.size()));
  // Once it answered, the program runs its own main.
  std::string reply = readLine(out[0]);
  ASSERT_NE(std::string::npos, reply.find("\"id\":1")) << reply;

  EXPECT_EQ("0 0", coreLimits(child.pid()));
  struct stat status;
  ASSERT_EQ(0, ::stat(("/proc/" + std::to_string(child.pid()) + "/status").c_str(), &status));
  uid_t user = realUser(child.pid());
  ASSERT_NE(0u, user) << "the program runs as root: its /proc entries say nothing";
  EXPECT_EQ(0u, status.st_uid) << "the process is still dumpable";

  ASSERT_EQ(0, ::kill(child.pid(), SIGQUIT));
  int ended = child.wait();
  ::close(in[1]);
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(ended)) << ended;
  EXPECT_EQ(SIGQUIT, WTERMSIG(ended));
  EXPECT_FALSE(WCOREDUMP(ended));
  EXPECT_TRUE(coreFiles(dir.path()).empty());
}

// The first SIGQUIT during the wait for a job winds the run down, whose failure line then
// waits on a full standard error; a second one ends the process by its default action.
TEST(CoreDumps, NoCoreFileWhenASecondSignalEndsTheCommandLine) {
  testsupport::Sandbox sandbox{{"--job-ms", "0"}};
  testsupport::TempDir home, dir;
  dir.write("report-stuck.pdf", testsupport::tinyPDF());
  int err[2];
  ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC | O_NONBLOCK));
  ASSERT_EQ(4096, ::fcntl(err[1], F_SETPIPE_SZ, 4096));
  const std::string filler(4096, 'x');
  while (::write(err[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(0, ::fcntl(err[1], F_SETFL, 0));  // the program's writes block
  testsupport::Child child(
      "/bin/sh", withCoresAllowed({"report-stuck.pdf"}, false),
      testsupport::programEnvironment(home.path(), {"TAGMEND_API_KEY=" + sandbox.apiKey(),
                                                    "TAGMEND_API_URL=" + sandbox.baseURL()}),
      dir.path(), {-1, -1, err[1]});
  ::close(err[1]);
  ASSERT_GT(child.pid(), 0);
  auto polling = [&] {
    for (const auto& request : sandbox.requests()) {
      if (request["method"] == "GET") return true;
    }
    return false;
  };
  for (int i = 0; i < 6000 && !polling(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(polling()) << "the job was never read";
  EXPECT_EQ("0 0", coreLimits(child.pid()));

  // Signals sent close together may arrive as one: they go until the process ends.
  std::optional<int> ended;
  for (int i = 0; i < 1500 && !ended; ++i) {
    ASSERT_EQ(0, ::kill(child.pid(), SIGQUIT));
    ended = child.waitFor(std::chrono::milliseconds(20));
  }
  ::close(err[0]);
  ASSERT_TRUE(ended) << "two interruptions did not end the run";
  ASSERT_TRUE(WIFSIGNALED(*ended)) << *ended;
  EXPECT_EQ(SIGQUIT, WTERMSIG(*ended));
  EXPECT_FALSE(WCOREDUMP(*ended));
  EXPECT_TRUE(coreFiles(dir.path()).empty());
}

}  // namespace
