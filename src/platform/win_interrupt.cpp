#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/guard_table.h"
#include "platform/interrupt.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Room for many downloads at once, on several threads, each guarding its temporary file.
constexpr int kGuards = 64;
// What a console event ends the run with, as a shell reports Ctrl+C.
constexpr int kConsoleStatus = 130;
// How long the handler of a closing console lets the run wind down before it removes the
// guarded files itself: the system ends the process about 5 seconds after the event.
constexpr DWORD kCloseGraceMs = 3000;

constinit GuardTable<wchar_t, kGuards> guards;

std::atomic<int> requested{0};
std::atomic<bool> atOnce{false};
// The WinHTTP requests that waits are blocked on: one per thread that waits, the workers of
// a batch included.
constexpr int kCloseableSlots = 64;
std::atomic<void*> closeable[kCloseableSlots];
HANDLE wakeEvent = nullptr;  // set once the run was asked to stop

// Closes every request registered; each slot is taken once, by whoever empties it.
void closeRequests() {
  for (std::atomic<void*>& slot : closeable) {
    if (void* request = slot.exchange(nullptr)) WinHttpCloseHandle(request);
  }
}

void removeGuardedFiles() {
  // Files are opened with FILE_SHARE_DELETE: an open one goes when its last handle closes,
  // which ending the process does.
  guards.removeAll([](const wchar_t* path) { DeleteFileW(path); });
}

BOOL WINAPI handleConsoleEvent(DWORD event) { return onConsoleEvent(event); }

}  // namespace

int onConsoleEvent(unsigned long event) {
  bool closing =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !closing) return FALSE;
  int none = 0;
  if (!atOnce.load() && requested.compare_exchange_strong(none, kConsoleStatus)) {
    if (wakeEvent != nullptr) SetEvent(wakeEvent);
    closeRequests();
    if (!closing) return TRUE;
    // The process ends when this returns: the run gets a moment to name its job and remove
    // its own files, and whatever it still guards then goes here.
    Sleep(kCloseGraceMs);
  }
  removeGuardedFiles();
  // A closing console the system ends once this returns. Ctrl+C and Ctrl+Break end the process
  // here, at once, with the status a shell reports of an interrupted program, as the signal's
  // default action does on POSIX systems; the system's own handler would end it with
  // STATUS_CONTROL_C_EXIT.
  if (!closing) TerminateProcess(GetCurrentProcess(), kConsoleStatus);
  return TRUE;
}

void watchInterrupts() {
  wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(handleConsoleEvent, TRUE);
}

void endAtOnceOnInterrupt() { atOnce.store(true); }

int interruption() { return requested.load(); }

void waitUntil(Clock::time_point at) {
  for (;;) {
    if (requested.load() != 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= at) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    DWORD ms = static_cast<DWORD>(std::min<long long>(left, 60 * 60 * 1000));
    if (wakeEvent == nullptr) {
      Sleep(ms);
    } else {
      WaitForSingleObject(wakeEvent, ms);
    }
  }
}

CloseOnInterrupt::CloseOnInterrupt(void* handle) : handle_(handle) {
  if (handle == nullptr) return;
  for (int i = 0; i < kCloseableSlots && !registered_; ++i) {
    void* none = nullptr;
    if (closeable[i].compare_exchange_strong(none, handle)) {
      registered_ = true;
      slot_ = i;
    }
  }
  // An interruption that came before the guard finds nothing to close: close it now.
  if (registered_ && requested.load() != 0) {
    void* mine = handle;
    if (closeable[slot_].compare_exchange_strong(mine, nullptr)) WinHttpCloseHandle(handle);
  }
}

bool CloseOnInterrupt::release() {
  if (!registered_) return true;
  registered_ = false;
  void* mine = handle_;
  return closeable[slot_].compare_exchange_strong(mine, nullptr);
}

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path)
    : path_(nativePath(path).value_or(std::wstring())) {
  if (!path_.empty()) slot_ = guards.claim(path_.c_str());
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ >= 0) guards.release(slot_);
}

// The console's handler runs on a thread of its own: it never waits on its own hold.
HoldRemoval::HoldRemoval() { guards.hold(); }

HoldRemoval::~HoldRemoval() { guards.unhold(); }

}  // namespace platform
