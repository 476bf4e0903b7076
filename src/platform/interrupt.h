#pragma once

#include <string>

namespace platform {

// Makes an interruption of the process (SIGINT, SIGTERM or SIGHUP; on Windows a console's
// Ctrl+C, Ctrl+Break or close) first remove the files that RemoveOnInterrupt guards, then
// end the process as the interruption asks. Signals the process was started to ignore stay
// ignored. main calls it once.
void watchInterrupts();

// While it lives, an interruption of the process removes the file at `path`. A few files can
// be guarded at once; a path beyond that, or longer than the system's paths, is not guarded.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(const std::string& path);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace platform
