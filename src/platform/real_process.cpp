#include <csignal>

#include "platform/process.h"

namespace platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string directoryOperand(const std::string& word) { return word; }

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

void waitForKeyInOwnConsole() {}

}  // namespace platform
