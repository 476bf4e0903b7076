#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills `out` with bytes from the system's secure random source.
void secureRandom(void* out, std::size_t size);

// A random 32-bit number from the same source.
std::uint32_t randomUint32();

}  // namespace platform
