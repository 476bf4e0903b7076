#include <sys/resource.h>

#include <csignal>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/process.h"

namespace platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void keepMemoryOutOfDumps() {
  const struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
  // The limit does not stop a core piped to a handler (core_pattern "|..."); a process that
  // is not dumpable gets no core at all, and no other process of the user can trace it.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

void waitForKeyInOwnConsole() {}

}  // namespace platform
