/*
 * Backs the clock and interruption interfaces with the steady clock and the process-wide interrupt
 * functions, handing scoped objects out as heap guards the caller owns.
 */
#include "platform/clock.h"

#include "platform/context.h"
#include "platform/interrupt.h"

namespace platform {

Clock::time_point RealClock::now() { return std::chrono::steady_clock::now(); }

void RealClock::sleepUntil(time_point at) { waitUntil(at); }

int ProcessInterruption::status() { return interruption(); }

std::unique_ptr<Interruption::FileGuard> ProcessInterruption::guard(const std::string& path) {
  struct Removal : FileGuard {
    explicit Removal(const std::string& path) : removal(path) {}
    // Lives as long as the returned guard: dropping the pointer ends it at once.
    RemoveOnInterrupt removal;
  };
  return std::make_unique<Removal>(path);
}

std::unique_ptr<Interruption::FileGuard> ProcessInterruption::holdRemoval() {
  struct Hold : FileGuard {
    HoldRemoval hold;
  };
  return std::make_unique<Hold>();
}

ProcessInterruption& ProcessInterruption::instance() {
  // Built on the first call, and only once even when threads race to it.
  static ProcessInterruption process;
  return process;
}

}  // namespace platform
