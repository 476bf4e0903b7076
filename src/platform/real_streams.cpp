#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/streams.h"

namespace platform {

base::Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR)
      return base::Error(std::string("read standard input: ") + std::strerror(errno));
  }
}

base::Error FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      std::string reason = std::strerror(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      return base::Error("write " + name_ + ": " + reason);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace platform
