/*
 * Opens a pseudo-terminal pair and drives it from the controller side. Reads gather in shown_,
 * which readUntil searches and readToEnd fills until the end or the time limit. Waits measure
 * against a steady-clock deadline, so several short reads share one limit.
 */
#include "support/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace testsupport {

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the pair from becoming the test process's own controlling terminal, and
  // O_CLOEXEC keeps this descriptor out of programs it executes.
  controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return;
  }
  const char* name = ::ptsname(controller_);
  terminal_ = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0) ADD_FAILURE() << "cannot open the terminal side: " << std::strerror(errno);
}

PseudoTerminal::~PseudoTerminal() {
  closeTerminal();
  if (controller_ >= 0) ::close(controller_);
}

void PseudoTerminal::closeTerminal() {
  if (terminal_ >= 0) ::close(terminal_);
  // Makes a second call do nothing, so the destructor can follow an earlier closeTerminal.
  terminal_ = -1;
}

bool PseudoTerminal::echoes() const {
  termios mode;
  return ::tcgetattr(controller_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

bool PseudoTerminal::waitFor(const std::function<bool()>& want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  while (!want()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool PseudoTerminal::readSome(std::chrono::milliseconds limit) {
  pollfd ready{controller_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  ssize_t got = ::read(controller_, buf, sizeof buf);
  // The end of the terminal side reads as EIO on Linux.
  if (got <= 0) return false;
  shown_.append(buf, static_cast<std::size_t>(got));
  return true;
}

bool PseudoTerminal::readUntil(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Searches everything shown so far, so text that arrived before this call counts and returns at
  // once.
  while (shown_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)readSome(left);
  }
  return true;
}

void PseudoTerminal::readToEnd(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readSome(left)) return;
  }
}

void PseudoTerminal::type(const std::string& text) {
  std::size_t done = 0;
  // A write may take only part of the text: if 3 of 10 bytes go out, the next starts at offset 3
  // with 7 left.
  while (done < text.size()) {
    ssize_t put = ::write(controller_, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    ASSERT_GT(put, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace testsupport
