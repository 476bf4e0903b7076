/*
 * Allocates an uninitialised buffer and, on Linux, advises huge pages for one of 4 MiB or more.
 */
#include "platform/memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform {

std::unique_ptr<char[]> largeBuffer(std::size_t n) {
  std::unique_ptr<char[]> buffer(new char[n]);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kPage = 4096;
  if (n >= (std::size_t{4} << 20)) {
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buffer.get());
    // Rounds inward to whole pages, so the advice never reaches neighbouring memory: start 5000
    // becomes 8192.
    std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    std::uintptr_t last = (start + n) & ~(kPage - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return buffer;
}

}  // namespace platform
