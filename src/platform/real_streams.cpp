#include <poll.h>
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
