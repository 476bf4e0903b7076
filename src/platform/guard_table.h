#pragma once

#include <atomic>
#include <thread>

namespace platform {

// The paths that an interruption ending the process removes. Any thread claims and frees
// slots while the handler of the interruption (a signal handler on POSIX systems, the
// console's handler thread on Windows) may read them at any moment. Each slot's state says
// who may touch it: the claiming thread writes a slot only while it is "being written", the
// handler reads one only once it took it from "in use" to "being removed", and a slot is
// freed only from "in use". Lock-free, so a signal handler may use it.
template <class Char, int kSlots>
class GuardTable {
 public:
  // Claims a free slot for `path`, which must stay unchanged until release(); -1 when every
  // slot is taken.
  int claim(const Char* path) {
    for (int i = 0; i < kSlots; ++i) {
      int expected = kFree;
      if (!slots_[i].state.compare_exchange_strong(expected, kBeingWritten)) continue;
      slots_[i].path = path;
      slots_[i].state.store(kInUse);
      return i;
    }
    return -1;
  }

  // Frees a slot that claim() gave. Should the handler be removing its file, waits until the
  // handler is done with the path; the process ends right after that.
  void release(int slot) {
    int expected = kInUse;
    if (slots_[slot].state.compare_exchange_strong(expected, kFree)) return;
    while (slots_[slot].state.load() == kBeingRemoved) std::this_thread::yield();
  }

  // Between hold() and unhold() a thread makes a file and claims its slot: removeAll waits
  // for every such thread, so that no file is made and left unguarded as the process ends.
  // The holder makes sure the handler cannot run on its own thread meanwhile.
  void hold() { holding_.fetch_add(1); }
  void unhold() { holding_.fetch_sub(1); }

  // Calls remove(path) once for every slot in use, and keeps those slots from being freed or
  // claimed again: the process is about to end. Safe in a signal handler when `remove` is.
  template <class Remove>
  void removeAll(Remove remove) {
    while (holding_.load() != 0) {
    }
    for (Slot& slot : slots_) {
      int expected = kInUse;
      if (!slot.state.compare_exchange_strong(expected, kBeingRemoved)) continue;
      remove(slot.path);
      slot.state.store(kRemoved);
    }
  }

 private:
  enum State { kFree, kBeingWritten, kInUse, kBeingRemoved, kRemoved };
  static_assert(std::atomic<int>::is_always_lock_free);
  struct Slot {
    std::atomic<int> state{kFree};
    const Char* path = nullptr;
  };
  Slot slots_[kSlots];
  std::atomic<int> holding_{0};
};

}  // namespace platform
