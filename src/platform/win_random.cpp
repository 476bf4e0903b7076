/*
 * Fills a buffer from the system's random generator, in pieces of at most 1 GiB as lengths are
 * 32-bit, and aborts on failure so that no caller uses unfilled bytes.
 */
#include <windows.h>
// bcrypt.h needs the definitions of windows.h first.
#include <bcrypt.h>

#include <cstdlib>

#include "platform/random.h"

namespace platform {

void SystemRandom::fill(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ULONG chunk = size > 1u << 30 ? 1u << 30 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();
    }
    p += chunk;
    size -= chunk;
  }
}

}  // namespace platform
