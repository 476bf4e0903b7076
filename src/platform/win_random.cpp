#include <windows.h>
// bcrypt.h needs the definitions of windows.h first.
#include <bcrypt.h>

#include <cstdlib>

#include "platform/random.h"

namespace platform {

void secureRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ULONG chunk = size > 1u << 30 ? 1u << 30 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();  // No secure source: refusing to go on beats weak boundaries and names.
    }
    p += chunk;
    size -= chunk;
  }
}

std::uint32_t randomUint32() {
  std::uint32_t v;
  secureRandom(&v, sizeof v);
  return v;
}

}  // namespace platform
