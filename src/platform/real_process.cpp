#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/process.h"

namespace platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string directoryOperand(const std::string& word) { return word; }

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

void prepareMemory() {
#ifdef M_ARENA_MAX
  (void)mallopt(M_ARENA_MAX, 2);
#endif
}

void waitForKeyInOwnConsole() {}

}  // namespace platform
