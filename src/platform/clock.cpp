#include <thread>

#include "platform/clock.h"

namespace platform {

Clock::time_point RealClock::now() { return std::chrono::steady_clock::now(); }

void RealClock::sleepUntil(time_point at) { std::this_thread::sleep_until(at); }

}  // namespace platform
