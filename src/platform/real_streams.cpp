#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/interrupt.h"
#include "platform/streams.h"

namespace platform {
namespace {

// Once the run was asked to stop, how long a write still waits for a reader that does not
// take the bytes: what a reader keeps up with still goes out, and a full pipe nobody reads
// cannot keep the process from ending.
constexpr std::chrono::seconds kWindDown(3);
// Bytes handed to one write(): a pipe that polls writable takes that many without blocking.
constexpr std::size_t kPiece = PIPE_BUF;

std::string reasonOf(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

}  // namespace

base::Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return base::Error(std::string("read standard input: ") + std::strerror(errno));
  }
}

bool FdReader::isTerminal() { return ::isatty(fd_) == 1; }

base::Result<std::string> FdReader::readHiddenLine(const std::function<void()>& echoOff) {
  termios shown;
  if (::tcgetattr(fd_, &shown) != 0) return base::Error("read standard input: not a terminal");
  termios hidden = shown;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  hidden.c_lflag |= ICANON;
  if (::tcsetattr(fd_, TCSANOW, &hidden) != 0) {
    return base::Error("read standard input: " + reasonOf(errno));
  }
  // The echo comes back on every way out; what was typed and not yet read goes with it, so
  // that no part of a secret reaches the shell.
  struct Restore {
    int fd;
    const termios& shown;
    ~Restore() { (void)::tcsetattr(fd, TCSAFLUSH, &shown); }
  } restore{fd_, shown};
  if (echoOff) echoOff();
  const base::Error tooLong("read standard input: the line is too long");
  std::string line;
  while (interruption() == 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {interruptDescriptor(), POLLIN, 0}};
    int ready = ::poll(fds, fds[1].fd < 0 ? 1 : 2, -1);
    if (ready < 0 && errno != EINTR) return base::Error("read standard input: " + reasonOf(errno));
    if (ready <= 0 || fds[0].revents == 0) continue;
    char buf[256];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error("read standard input: " + reasonOf(errno));
    }
    if (got == 0) return line;
    line.append(buf, static_cast<std::size_t>(got));
    std::size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    if (line.size() > kMaxHiddenLine) return tooLong;
    if (end != std::string::npos) return line;
  }
  base::Facts facts;
  facts.interrupted = true;
  return base::Error("interrupted", facts);
}

// Each piece waits until the stream takes it or the run is asked to stop; from then on, for
// kWindDown at most.
base::Error FdWriter::write(std::string_view data) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> giveUpAt;
  while (!data.empty()) {
    if (!giveUpAt && interruption() != 0) giveUpAt = Clock::now() + kWindDown;
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {interruptDescriptor(), POLLIN, 0}};
    int count = giveUpAt || fds[1].fd < 0 ? 1 : 2;
    int timeout = -1;
    if (giveUpAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*giveUpAt - Clock::now()).count();
      if (left <= 0) return base::Error("write " + name_ + ": interrupted");
      timeout = static_cast<int>(left);
    }
    int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0 && errno != EINTR) return base::Error("write " + name_ + ": " + reasonOf(errno));
    if (ready <= 0 || (fds[0].revents == 0)) continue;
    ssize_t put = ::write(fd_, data.data(), std::min(data.size(), kPiece));
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error("write " + name_ + ": " + reasonOf(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

bool FdWriter::isTerminal() { return ::isatty(fd_) == 1; }

}  // namespace platform
