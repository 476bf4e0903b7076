/*
 * Runs programs for the tests on POSIX systems with fork and execve, in an environment built from
 * scratch instead of the test runner's. Launch prepares the argument and environment arrays before
 * the fork, and its exec is the child's last step once the streams are in place. The blocking runs
 * move input and output in one poll loop and reap the child after it; StartedTagmend returns right
 * after the fork and leaves the reaping to wait or the destructor.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace testsupport {
namespace {

// What execve needs for a program run with the test's minimal environment, made before the
// child exists: between fork and exec the child of a process with threads only asks the
// system, since another thread may have held the allocator's lock at the fork.
class Launch {
 public:
  Launch(std::string program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env, const std::string& home,
         std::string workDir)
      : program_(std::move(program)), args_(args), workDir_(std::move(workDir)) {
    env_.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    if (!home.empty()) {
      env_.push_back("HOME=" + home);
      // The folders below HOME that the program would take anyway, named, so that nothing
      // the program or a tool it starts reads elsewhere finds the user's own.
      if (env.count("XDG_STATE_HOME") == 0)
        env_.push_back("XDG_STATE_HOME=" + home + "/.local/state");
      if (env.count("XDG_CONFIG_HOME") == 0) env_.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    }
    for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
    // The pointers go into program_, args_ and env_, so they are taken only after the last
    // push_back: a vector that grows moves its strings. For the same reason a Launch must not be
    // copied, as the copy's arrays would point into the first one.
    argv_.push_back(program_.data());
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }

  // In the child, once its standard streams are in place: never returns.
  [[noreturn]] void exec() {
    // The parent sees a failed start as an exit code, numbered as shells do: 126 when the folder
    // cannot be entered, 127 when execve fails. _exit skips the exit handlers and the unflushed
    // stream buffers inherited from the test process.
    if (!workDir_.empty() && ::chdir(workDir_.c_str()) != 0) ::_exit(126);
    ::execve(program_.c_str(), argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::string workDir_;
  std::vector<std::string> env_;
  std::vector<char*> argv_, envp_;
};

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     const std::string& home, const std::string& workDir) {
  std::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test run
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC closes these ends at execve, while the copies dup2 makes on 0, 1 and 2 do not carry
  // the flag. A program that kept inPipe[1] itself would never see the end of its input.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  Launch launch(program, args, env, home, workDir);

  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    launch.exec();
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  RunResult result;
  std::size_t written = 0;
  int inFd = inPipe[1];
  // With no input the pipe is closed at once, so a program that reads gets the end of file instead
  // of waiting.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    struct pollfd fds[3];
    // Rebuilt every round from the descriptors still open: one whose other end has closed would
    // make poll return at once, over and over.
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        // The descriptor does not block, so a write takes only what the pipe has room for and the
        // loop gets back to the outputs. A blocking write of a large input could hang against a
        // program that is itself stuck on a full output pipe.
        ssize_t put = ::write(inFd, input.data() + written, input.size() - written);
        if (put > 0) written += static_cast<std::size_t>(put);
        // A failed write, such as EPIPE from a program that no longer reads, ends the input but
        // not the run: its output and exit code still count.
        if (put < 0 || written == input.size()) {
          ::close(inFd);
          // -1 leaves the descriptor out of the next poll and keeps the close after the loop from
          // closing it twice.
          inFd = -1;
        }
        continue;
      }
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == outPipe[0] ? result.out : result.err;
      bool& open = fds[i].fd == outPipe[0] ? outOpen : errOpen;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else {
        open = false;
      }
    }
  }
  // Still open when the program closed its outputs before taking all of the input.
  if (inFd >= 0) ::close(inFd);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  // Waiting comes after the outputs are drained; the other way round, a program blocked on a full
  // pipe would never end.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal reads as in a shell: SIGKILL, number 9, gives 128 + 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

StartedTagmend::StartedTagmend(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& home, const std::string& workDir,
                               const std::string& outPath, const std::string& errPath) {
  Launch launch(TAGMEND_BIN, args, env, home, workDir);
  sigset_t none;
  sigemptyset(&none);
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  // The parent goes on at once, perhaps before the child has opened its files, so a test must wait
  // for what it expects to find in them.
  if (pid_ != 0) return;
  // The interruptions under test reach the program whatever the test runner ignores or
  // blocks.
  for (int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(number, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Opened before exec changes to workDir, so relative output paths start from the test program's
  // folder.
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) ::_exit(126);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  launch.exec();
}

StartedTagmend::~StartedTagmend() {
  // The wait after the kill reaps the process, so no zombie stays behind for the rest of the test
  // run.
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

// Once wait() has reaped the program, its number may belong to another process, so nothing is
// sent. Until then an ended program still holds the number and kill succeeds on it.
bool StartedTagmend::signal(int number) { return !waited_ && ::kill(pid_, number) == 0; }

// To be called once: a second waitpid finds no child, and the untouched status 0 would read as
// exit code 0.
int StartedTagmend::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult runTagmendOnTerminal(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& home, const std::string& workDir) {
  std::signal(SIGPIPE, SIG_IGN);
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) std::abort();
  int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (side < 0) std::abort();
  struct termios raw;
  // Raw mode is set before the fork, so it already holds for the program's first byte; otherwise a
  // `\n` would arrive as `\r\n`.
  if (::tcgetattr(side, &raw) != 0) std::abort();
  ::cfmakeraw(&raw);
  if (::tcsetattr(side, TCSANOW, &raw) != 0) std::abort();
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) std::abort();
  Launch launch(TAGMEND_BIN, args, env, home, workDir);

  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(side, 2);
    launch.exec();
  }
  ::close(outPipe[1]);
  ::close(side);

  RunResult result;
  bool outOpen = true, termOpen = true;
  char buf[65536];
  // Ends when no process holds the writing sides any more. The parent closed its own outPipe[1]
  // and side above for this: a copy left open here would keep the loop waiting for ever.
  while (outOpen || termOpen) {
    struct pollfd fds[2];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (termOpen) fds[n++] = {terminal, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == outPipe[0];
      if (got > 0) {
        (isOut ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // The terminal's other side reads as an error once every holder closed it.
        (isOut ? outOpen : termOpen) = false;
      }
    }
  }
  ::close(outPipe[0]);
  ::close(terminal);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult runTagmend(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     const std::string& home, const std::string& workDir) {
  return runProgram(TAGMEND_BIN, args, env, input, home, workDir);
}

}  // namespace testsupport
