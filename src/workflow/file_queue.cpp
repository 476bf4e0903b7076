/*
 * Hands out file indexes in order and passes their outcomes to settled_ in that same order,
 * whichever ends first. finish() parks an outcome in ended_, and settle() delivers from settledTo_
 * on until it meets a gap. mu_ guards the counters; settling_ keeps deliveries one at a time.
 */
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
    if (inFlight_ < inFlightLimit_() && next_ < settledTo_ + mostAhead_) break;
    turn_.wait(lock);
  }
  ++inFlight_;
  return next_++;
}

void FileQueue::finish(std::size_t index, FixOutcome outcome, bool interrupted) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_.emplace(index, std::move(outcome));
    --inFlight_;
    if (interrupted) stopped_ = interrupted_ = true;
  }
  settle();
  turn_.notify_all();
}

void FileQueue::settle() {
  std::lock_guard<std::mutex> order(settling_);
  for (;;) {
    std::size_t index = 0;
    FixOutcome outcome;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto first = ended_.begin();
      // With settledTo_ at 2 and outcomes 3 and 4 parked, nothing goes out until 2 ends.
      if (first == ended_.end() || first->first != settledTo_) return;
      index = first->first;
      outcome = std::move(first->second);
      ended_.erase(first);
    }
    // Called without mu_, so other workers can start or park outcomes meanwhile.
    if (settled_) settled_(index, std::move(outcome));
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++settledTo_;
    }
    turn_.notify_all();
  }
}

// Passing through mu_ first means a worker that just read the old limit is already waiting, so it
// gets the wake-up.
void FileQueue::limitChanged() {
  { std::lock_guard<std::mutex> lock(mu_); }
  turn_.notify_all();
}

void FileQueue::finishUnstarted(const FixOutcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (; next_ < files_; ++next_) ended_.emplace(next_, outcome);
  }
  settle();
}

bool FileQueue::interrupted() {
  std::lock_guard<std::mutex> lock(mu_);
  return interrupted_;
}

}  // namespace workflow
