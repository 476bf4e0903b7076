#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/guard_table.h"
#include "platform/interrupt.h"

namespace platform {
namespace {

// Room for many downloads at once, on several threads, each guarding its temporary file.
constexpr int kGuards = 64;
constinit GuardTable<char, kGuards> guards;

constexpr int kInterrupts[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Atomics rather than volatile flags: any thread may take a signal, and read them.
std::atomic<int> requested{0};    // the first interruption's signal
std::atomic<bool> atOnce{false};  // the first interruption ends the process
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
int wakeRead = -1;
int wakeWrite = -1;

void removeGuardedFiles() {
  guards.removeAll([](const char* path) { (void)::unlink(path); });
}

// Runs only what is safe in a signal handler: lock-free atomics, unlink(), write(), signal()
// and raise().
extern "C" void onInterrupt(int signal) {
  int saved = errno;
  int none = 0;
  if (!atOnce.load() && requested.compare_exchange_strong(none, signal)) {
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

void endAtOnceOnInterrupt() { atOnce.store(true); }

int interruption() {
  int signal = requested.load();
  return signal == 0 ? 0 : 128 + signal;
}

int interruptDescriptor() { return wakeRead; }

void waitUntil(Clock::time_point at) {
  for (;;) {
    if (requested.load() != 0) return;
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

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) : path_(path) {
  if (!path_.empty()) slot_ = guards.claim(path_.c_str());
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ >= 0) guards.release(slot_);
}

HoldRemoval::HoldRemoval() {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int signal : kInterrupts) sigaddset(&interrupts, signal);
  (void)::pthread_sigmask(SIG_BLOCK, &interrupts, &saved_);
  guards.hold();
}

HoldRemoval::~HoldRemoval() {
  guards.unhold();
  (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace platform
