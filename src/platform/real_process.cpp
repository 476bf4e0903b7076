#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/process.h"

namespace platform {

void restrictLibrarySearch() {}

std::vector<std::string> programArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::vector<std::string> directoryOperandWords(const std::string& word) { return {word}; }

bool holdsWildcard(const std::string&) { return false; }

bool isSystemHelpWord(const std::string&) { return false; }

void prepareStandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
  // A standard stream the program was started without keeps its number taken, by /dev/null
  // opened the other way round: using it still fails as on a closed descriptor, and no file or
  // connection the program opens can take its number and receive the output meant for it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int reserved = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (reserved >= 0 && reserved != fd) {
      (void)::dup2(reserved, fd);
      (void)::close(reserved);
    }
  }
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

void prepareMemory() {
#ifdef M_ARENA_MAX
  (void)mallopt(M_ARENA_MAX, 2);
#endif
}

void waitForKeyInOwnConsole() {}

}  // namespace platform
