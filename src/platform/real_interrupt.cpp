#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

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

constexpr int kInterrupts[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t requested = 0;  // the first interruption's signal
volatile std::sig_atomic_t atOnce = 0;     // the first interruption ends the process
int wakeRead = -1;
int wakeWrite = -1;

void removeGuardedFiles() {
  for (Slot& slot : slots) {
    if (slot.used) (void)::unlink(slot.path);
  }
}

// Runs only what is safe in a signal handler: unlink(), write(), signal() and raise().
extern "C" void onInterrupt(int signal) {
  int saved = errno;
  if (requested == 0 && atOnce == 0) {
    requested = signal;
    if (wakeWrite >= 0) (void)!::write(wakeWrite, "!", 1);
    errno = saved;
    return;
  }
  removeGuardedFiles();
  // The default action, pending until the handler returns, then ends the process as it would
  // have without the handler.
  (void)std::signal(signal, SIG_DFL);
  (void)::raise(signal);
  errno = saved;
}

}  // namespace

void watchInterrupts() {
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
      (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    wakeRead = fds[0];
    wakeWrite = fds[1];
  }
  for (int signal : kInterrupts) {
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int other : kInterrupts) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    (void)::sigaction(signal, &action, nullptr);
  }
  (void)std::signal(SIGXFSZ, SIG_IGN);
}

void endAtOnceOnInterrupt() { atOnce = 1; }

int interruption() { return requested == 0 ? 0 : 128 + requested; }

int interruptDescriptor() { return wakeRead; }

void waitUntil(Clock::time_point at) {
  for (;;) {
    if (requested != 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= at) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    int ms = static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
    if (wakeRead < 0) {
      std::this_thread::sleep_until(at);
      return;
    }
    pollfd wake{wakeRead, POLLIN, 0};
    (void)::poll(&wake, 1, ms);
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
