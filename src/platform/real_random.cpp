#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/random.h"

namespace platform {

void secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // No secure source: refusing to go on beats weak boundaries and names.
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint32_t randomUint32() {
  std::uint32_t v;
  secureRandom(&v, sizeof v);
  return v;
}

}  // namespace platform
