/*
 * Fills a buffer with random bytes from the kernel, repeating the call after a signal or a short
 * result.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/random.h"

namespace platform {

void SystemRandom::fill(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // fill() has no way to report a failure, so the process ends instead.
      std::abort();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace platform
