#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/interrupt.h"

namespace platform {
namespace {

constexpr int kSlots = 4;
constexpr std::size_t kMaxPath = 4096;

// The guarded paths. The handler reads them, so a slot is marked used only once its path is
// complete, and freed before its path changes.
struct Slot {
  char path[kMaxPath];
  volatile std::sig_atomic_t used;
};
Slot slots[kSlots];

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Runs only what is safe in a signal handler: unlink() and raise().
extern "C" void onInterrupt(int signal) {
  int saved = errno;
  for (Slot& slot : slots) {
    if (slot.used) (void)::unlink(slot.path);
  }
  errno = saved;
  // The handler was reset to the default action on entry: the signal, pending until the
  // handler returns, then ends the process as it would have without the handler.
  (void)::raise(signal);
}

}  // namespace

void watchInterrupts() {
  for (int signal : kInterrupts) {
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int other : kInterrupts) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND;
    (void)::sigaction(signal, &action, nullptr);
  }
}

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  if (path.empty() || path.size() >= kMaxPath) return;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].used = 1;
    slot_ = i;
    return;
  }
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ >= 0) slots[slot_].used = 0;
}

}  // namespace platform
