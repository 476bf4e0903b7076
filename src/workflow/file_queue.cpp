#include "workflow/file_queue.h"

namespace workflow {

std::optional<std::size_t> FileQueue::start(const platform::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (next_ >= files_ || stopped_) return std::nullopt;
    if (ctx.interrupted()) {
      stopped_ = true;
      return std::nullopt;
    }
    // A worker waits only while others are in flight, and each that ends wakes it: an
    // interruption ends them soon, so the wait needs no time limit of its own.
    if (inFlight_ < inFlightLimit_()) break;
    turn_.wait(lock);
  }
  ++inFlight_;
  return next_++;
}

void FileQueue::finish(std::size_t index, FixOutcome outcome, bool interrupted) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    outcomes_[index] = std::move(outcome);
    --inFlight_;
    if (interrupted) stopped_ = interrupted_ = true;
  }
  turn_.notify_all();
}

void FileQueue::limitChanged() {
  { std::lock_guard<std::mutex> lock(mu_); }
  turn_.notify_all();
}

std::vector<std::optional<FixOutcome>> FileQueue::take(bool* interrupted) {
  std::lock_guard<std::mutex> lock(mu_);
  *interrupted = interrupted_;
  return std::move(outcomes_);
}

}  // namespace workflow
