#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "platform/clock.h"

namespace workflow {

// The longest a refused upload waits to be sent again, and the most it is sent again: three
// minutes in all at most.
inline constexpr platform::Duration kLongestPause = std::chrono::seconds(45);
inline constexpr int kMostResends = 4;

// How a run with several files in flight answers a service that asks it to slow down (429,
// 503): fewer files in flight, and the file sent again after the pause the reply asks for
// (kLongestPause at most, a few seconds when it names none), up to kMostResends times;
// accepted uploads win back the files in flight, one at a time. Safe from several threads.
class Backoff {
 public:
  explicit Backoff(int parallel) : parallel_(parallel), limit_(parallel) {}

  // The pause before the upload that failed with `err` goes out again (`attempt` counts from
  // 0), having lowered the files in flight; nothing when the outcome stands.
  std::optional<platform::Duration> pause(const base::Error& err, int attempt);
  // An upload the service accepted.
  void accepted();
  // How many files may be in flight now.
  int inFlightLimit();

 private:
  const int parallel_;
  std::mutex mu_;
  int limit_;
  int sinceLowered_ = 0;  // uploads accepted since the limit last changed
};

}  // namespace workflow
