#pragma once

#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/clock.h"

namespace platform {

// Watches for interruptions of the process: SIGINT, SIGQUIT, SIGTERM and SIGHUP, or on
// Windows a console's events (onConsoleEvent). The first one asks the run to stop: it is
// noted (interruption()), the waits of waitUntil and the transports end at once (all but a
// submission whose body went out in full: its reply, which names the job, is awaited for
// kReplyGraceAfterInterruption), and the run winds down through its own error paths. A second one
// first removes the files that RemoveOnInterrupt guards, then ends the process as the interruption
// asks (on Windows, for Ctrl+C and Ctrl+Break, with exit status 130). Signals the process was
// started to ignore stay ignored; SIGXFSZ is ignored, so that a write over the file-size limit
// fails like any other. main calls it once.
void watchInterrupts();

// From now on the first interruption already removes the guarded files and ends the process,
// as the tool server wants: a host stops it by signal and expects it gone.
void endAtOnceOnInterrupt();

// The interruption that asked the run to stop, as a process exit status (128 + the signal's
// number; 130 for a console event), or 0 while there was none.
int interruption();

// Blocks until `at` has passed or the run was asked to stop.
void waitUntil(Clock::time_point at);

#ifdef _WIN32
// The console's handler, which the system calls on a thread of its own. Ctrl+C and
// Ctrl+Break are interruptions as above; one that ends the process ends it with exit status
// 130. A closing console (or the user's logoff, or the system's shutdown) ends the process
// once the handler returns, a few seconds at most after the event: the first one asks the run
// to stop, gives it a moment to wind down, then removes the guarded files itself. Returns
// whether the event was handled.
int onConsoleEvent(unsigned long event);

// While it lives, the first interruption closes the WinHTTP handle from the console handler's
// thread, which ends any call waiting on it. Up to 64 handles, one per thread that waits, are
// guarded at once. release() ends the guard and says whether the handle is still the caller's
// to close.
class CloseOnInterrupt {
 public:
  explicit CloseOnInterrupt(void* handle);
  ~CloseOnInterrupt() { (void)release(); }
  bool release();
  CloseOnInterrupt(const CloseOnInterrupt&) = delete;
  CloseOnInterrupt& operator=(const CloseOnInterrupt&) = delete;

 private:
  void* handle_;
  bool registered_ = false;
  int slot_ = -1;
};
#else
// A descriptor that becomes readable, and stays so, once the run was asked to stop: waits on
// sockets add it to theirs. -1 before watchInterrupts.
int interruptDescriptor();
#endif

// While it lives, an interruption that ends the process removes the file at `path`. At
// least 64 files can be guarded at once, from any thread; a path beyond that is not guarded.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(const std::string& path);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
#ifdef _WIN32
  std::wstring path_;  // in the form the file functions take
#else
  std::string path_;
#endif
  int slot_ = -1;
};

// While it lives, an interruption that ends the process waits for it before it removes the
// guarded files: a file made and given its RemoveOnInterrupt meanwhile is never left behind.
// For that and nothing that waits; on POSIX systems the thread takes no interruption
// meanwhile, the others do.
class HoldRemoval {
 public:
  HoldRemoval();
  ~HoldRemoval();
  HoldRemoval(const HoldRemoval&) = delete;
  HoldRemoval& operator=(const HoldRemoval&) = delete;

#ifndef _WIN32
 private:
  sigset_t saved_;
#endif
};

}  // namespace platform
