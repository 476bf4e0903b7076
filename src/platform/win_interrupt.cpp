#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>

#include "platform/interrupt.h"
#include "platform/win_text.h"

namespace platform {
namespace {

constexpr int kSlots = 4;
constexpr std::size_t kMaxPath = 32768;
// What a console event ends the run with, as a shell reports Ctrl+C.
constexpr int kConsoleStatus = 130;
// How long the handler of a closing console waits for the run to wind down; the system ends
// the process a few seconds after the event in any case.
constexpr DWORD kCloseGraceMs = 4000;

// The guarded paths. The console handler runs on a thread of its own, so a slot is marked
// used only once its path is complete, and freed before its path changes.
struct Slot {
  wchar_t path[kMaxPath];
  std::atomic<bool> used{false};
};
Slot slots[kSlots];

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
  for (Slot& slot : slots) {
    if (slot.used.load()) DeleteFileW(slot.path);
  }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  int none = 0;
  if (!atOnce.load() && requested.compare_exchange_strong(none, kConsoleStatus)) {
    if (wakeEvent != nullptr) SetEvent(wakeEvent);
    closeRequests();
    // A closing console ends the process once this returns: the run gets a moment to finish.
    if (event == CTRL_CLOSE_EVENT) Sleep(kCloseGraceMs);
    return TRUE;
  }
  removeGuardedFiles();
  // Not handled here: the next handler, the system's own, ends the process.
  return FALSE;
}

}  // namespace

void watchInterrupts() {
  wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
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

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  std::wstring wide = nativePath(path).value_or(std::wstring());
  if (wide.empty() || wide.size() >= kMaxPath) return;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used.load()) continue;
    std::wmemcpy(slots[i].path, wide.c_str(), wide.size() + 1);
    slots[i].used.store(true);
    slot_ = i;
    return;
  }
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ >= 0) slots[slot_].used.store(false);
}

}  // namespace platform
