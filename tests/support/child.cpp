/*
 * Starts a program with posix_spawn and follows it with waitpid. The constructor sets pid_, or
 * leaves -1 on failure, which each wait tests first; waited_ records that the process was reaped,
 * and the destructor kills and reaps only when it is not set. A separate function builds the
 * environment that such a program is given.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace testsupport {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& workDir,
             ChildStreams streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      // The actions run in this order in the child, so an err of 1 means the new standard output,
      // not the parent's.
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Takes effect before the program is executed, so a relative program path is looked up from
  // workDir.
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so both are reset for the child.
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without these flags the two sets are not applied.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv needs writable strings. The copies must outlive the call and not be resized once pointers
  // into them are taken.
  std::vector<std::string> argStrings = args, envStrings = env;
  std::string programCopy = program;
  std::vector<char*> argv = {programCopy.data()};
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The error comes back as the return value, not in errno.
  if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // A reaped ID may already belong to another process, so it must not be killed.
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
}

int Child::wait() {
  int status = -1;
  if (pid_ <= 0) return status;
  // A signal handled by the caller interrupts the wait, which then starts again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  return status;
}

int Child::waitStoppedOrEnded() {
  int status = -1;
  if (pid_ <= 0) return status;
  while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  // A stopped program still has to be reaped, so the destructor remains responsible for it.
  if (!WIFSTOPPED(status)) waited_ = true;
  return status;
}

std::optional<int> Child::waitFor(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto giveUp = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      waited_ = true;
      return status;
    }
    // Tested after polling, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= giveUp) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> programEnvironment(const std::string& home,
                                            const std::vector<std::string>& more) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home};
  // The folders below HOME that the program would take anyway, named, unless `more` does.
  const std::pair<std::string, std::string> below[] = {{"XDG_STATE_HOME=", "/.local/state"},
                                                       {"XDG_CONFIG_HOME=", "/.config"}};
  for (const auto& [name, folder] : below) {
    bool given = std::any_of(more.begin(), more.end(), [&](const std::string& variable) {
      // The name includes its equals sign, so a longer variable name does not count as given.
      return variable.rfind(name, 0) == 0;
    });
    if (!given) env.push_back(name + home + folder);
  }
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

}  // namespace testsupport
