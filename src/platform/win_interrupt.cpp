#include <windows.h>

#include <atomic>
#include <cwchar>

#include "platform/interrupt.h"
#include "platform/win_text.h"

namespace platform {
namespace {

constexpr int kSlots = 4;
constexpr std::size_t kMaxPath = 32768;

// The guarded paths. The console handler runs on a thread of its own, so a slot is marked
// used only once its path is complete, and freed before its path changes.
struct Slot {
  wchar_t path[kMaxPath];
  std::atomic<bool> used{false};
};
Slot slots[kSlots];

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    // Files are opened with FILE_SHARE_DELETE: an open one goes when its last handle closes,
    // which ending the process does.
    for (Slot& slot : slots) {
      if (slot.used.load()) DeleteFileW(slot.path);
    }
  }
  // Not handled here: the next handler, the system's own, ends the process.
  return FALSE;
}

}  // namespace

void watchInterrupts() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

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
