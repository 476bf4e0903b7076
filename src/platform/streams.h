#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// A byte stream to read, such as standard input.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads what is available, up to n bytes, blocking until at least one byte or the end;
  // 0 means the end.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Whether a person types on the stream: a terminal (on Windows a console).
  virtual bool isTerminal() { return false; }
  // One line typed on that terminal, without its line end, read without showing what is
  // typed: the terminal's echo is off for the read and comes back however the read ends, and
  // nothing is written, not even the line end. `echoOff` is called once the echo is off,
  // before anything is read: the moment to show a prompt. A line over kMaxHiddenLine bytes
  // fails with "read standard input: the line is too long"; the end of the input ends the
  // line. Fails with "interrupted", its interruption fact set, once the run is asked to stop,
  // and with "read standard input: not a terminal" on a stream that is none.
  virtual base::Result<std::string> readHiddenLine(const std::function<void()>& echoOff) {
    (void)echoOff;
    return base::Error("read standard input: not a terminal");
  }
};

// The longest line readHiddenLine returns.
inline constexpr std::size_t kMaxHiddenLine = 4096;

// A byte stream to write, such as standard output. Each call writes all of the data and
// hands it on at once. Standard output and error wait for a slow reader only a few seconds
// once the run was asked to stop, then fail with "write NAME: interrupted".
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error write(std::string_view data) = 0;
  // Whether a person reads the stream as it is written: a terminal (a console on Windows)
  // that takes a carriage return and the erasure of the rest of a line ("\x1b[K").
  virtual bool isTerminal() { return false; }
};

// A file descriptor of the process: 0, 1 or 2.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override;
  bool isTerminal() override;
  base::Result<std::string> readHiddenLine(const std::function<void()>& echoOff) override;

 private:
  int fd_;
};

class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Error write(std::string_view data) override;
  bool isTerminal() override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace platform
