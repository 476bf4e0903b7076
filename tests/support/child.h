#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The descriptors a child's standard input, output and error are taken from; -1: /dev/null.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// A program started in the background (POSIX systems), with exactly the environment given,
// in `workDir`, its standard streams on the descriptors given, and the interruption signals
// at their default action and unblocked, whatever the test runner ignores or blocks. Killed
// (SIGKILL) and reaped when destroyed, unless it was waited for.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& workDir, ChildStreams streams = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process ID; -1 when it could not be started.
  pid_t pid() const { return pid_; }
  // Waits for the end and returns the wait status.
  int wait();
  // Waits until the program stopped (SIGSTOP) or ended and returns the wait status, which
  // tells which (WIFSTOPPED); a program that ended is reaped.
  int waitStoppedOrEnded();
  // The wait status, once the program ended within `limit`; nullopt while it runs.
  std::optional<int> waitFor(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

// The environment of a run of the built program: PATH, HOME, XDG_STATE_HOME and
// XDG_CONFIG_HOME below HOME unless the variables given name them, and those variables.
std::vector<std::string> programEnvironment(const std::string& home,
                                            const std::vector<std::string>& more = {});

}  // namespace testsupport
