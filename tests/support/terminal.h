#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// A pseudo-terminal (POSIX systems): its terminal side for a child's standard streams, its
// other side for the test, which types on it and reads what the terminal shows.
class PseudoTerminal {
 public:
  // Fails the test (and leaves terminal() at -1) when none can be opened.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal side, for a child's streams.
  int terminal() const { return terminal_; }
  // Closes the test's copy of the terminal side, so that the end of a child's output shows.
  void closeTerminal();
  // Whether the terminal echoes what is typed.
  bool echoes() const;
  // Waits until `want` holds, within `limit`; whether it came to hold.
  static bool waitFor(const std::function<bool()>& want, std::chrono::milliseconds limit);
  // Reads what the terminal shows until `text` is among it or `limit` passes; whether it came.
  bool readUntil(const std::string& text, std::chrono::milliseconds limit);
  // Reads what the terminal still shows until its terminal side is closed everywhere.
  void readToEnd(std::chrono::milliseconds limit);
  // Everything the terminal has shown so far.
  const std::string& shown() const { return shown_; }
  // Types the text, as a person at the keyboard does.
  void type(const std::string& text);

 private:
  // Reads what is there within `limit`; false at the end or when nothing came.
  bool readSome(std::chrono::milliseconds limit);

  int controller_ = -1;
  int terminal_ = -1;
  std::string shown_;
};

}  // namespace testsupport
