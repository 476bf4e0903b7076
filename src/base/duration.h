#pragma once

#include <chrono>

namespace base {

// Signed 64-bit nanoseconds, the unit of every duration in the program.
using Duration = std::chrono::nanoseconds;

}  // namespace base
