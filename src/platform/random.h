#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// A source of secure random bytes.
class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with `size` random bytes.
  virtual void fill(void* out, std::size_t size) = 0;
  // A random 32-bit number.
  std::uint32_t uint32() {
    std::uint32_t v;
    fill(&v, sizeof v);
    return v;
  }
};

// The system's secure random source. With none available the process aborts: refusing to go
// on beats weak boundaries and file names.
class SystemRandom : public Random {
 public:
  void fill(void* out, std::size_t size) override;
};

}  // namespace platform
