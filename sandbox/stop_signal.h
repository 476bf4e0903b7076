#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sandbox {

// Set once when the server stops; waits in reply handlers end early when it is set.
class StopSignal {
 public:
  void trigger() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // Waits for the duration; false when the server stopped first.
  bool sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace sandbox
