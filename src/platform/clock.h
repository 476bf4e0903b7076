#pragma once

#include <chrono>

#include "base/duration.h"

namespace platform {

using Duration = base::Duration;

// Monotonic time and blocking waits.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Blocks until `at` has passed, or the run was asked to stop; returns at once for a past
  // instant.
  virtual void sleepUntil(time_point at) = 0;
  // The time of day, for records that outlive the run.
  virtual std::chrono::system_clock::time_point wallNow() {
    return std::chrono::system_clock::now();
  }
};

class RealClock : public Clock {
 public:
  time_point now() override;
  void sleepUntil(time_point at) override;
};

}  // namespace platform
