/*
 * Lowers a shared in-flight limit by one per refusal and raises it again as uploads are accepted,
 * under one mutex.
 */
#include "workflow/backoff.h"

#include <algorithm>

namespace workflow {

std::optional<platform::Duration> Backoff::pause(const base::Error& err, int attempt) {
  const int status = err.httpStatus();
  // A reply that asks for a pause took nothing; with others in flight, fewer go on.
  if (!err || (status != 429 && status != 503) || parallel_ <= 1 || attempt >= kMostResends) {
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = std::max(1, limit_ - 1);
    sinceLowered_ = 0;
  }
  // Without a named pause, attempts 0 to 3 wait 2, 4, 8 and 16 seconds.
  platform::Duration pause = err.retryAfter() >= 0 ? std::chrono::seconds(err.retryAfter())
                                                   : std::chrono::seconds(2 << attempt);
  return std::clamp<platform::Duration>(pause, std::chrono::seconds(1), kLongestPause);
}

void Backoff::accepted() {
  std::lock_guard<std::mutex> lock(mu_);
  // Regaining a place takes as many acceptances as the current limit: from 2, two reach 3, then
  // three reach 4.
  if (limit_ < parallel_ && ++sinceLowered_ >= limit_) {
    ++limit_;
    sinceLowered_ = 0;
  }
}

int Backoff::inFlightLimit() {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

}  // namespace workflow
