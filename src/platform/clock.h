#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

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
  // Blocks on `cv`, whose mutex `lock` holds, until `done` holds (tested whenever `cv` is
  // notified) or `at` has passed; returns what `done` says then.
  virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       time_point at, const std::function<bool()>& done) {
    return cv.wait_until(lock, at, done);
  }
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
