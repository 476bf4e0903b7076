#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/random.h"

namespace platform {

class KeyStore;

// Whether the run was asked to stop: the process's interruption (platform/interrupt.h) or,
// in tests, one they set.
class Interruption {
 public:
  // What keeps a file guarded while it lives.
  class FileGuard {
   public:
    virtual ~FileGuard() = default;
  };

  virtual ~Interruption() = default;
  // The exit status the interruption asks for, or 0 while there was none.
  virtual int status() = 0;
  // While the returned guard lives, an interruption that ends the process removes the file
  // at `path`. One that never ends the process guards nothing.
  virtual std::unique_ptr<FileGuard> guard(const std::string& path) {
    (void)path;
    return nullptr;
  }
  // While the returned hold lives, an interruption that ends the process waits for it before
  // it removes the guarded files: a file made and guarded meanwhile is never left behind.
  virtual std::unique_ptr<FileGuard> holdRemoval() { return nullptr; }
};

class ProcessInterruption : public Interruption {
 public:
  int status() override;
  std::unique_ptr<FileGuard> guard(const std::string& path) override;
  std::unique_ptr<FileGuard> holdRemoval() override;
  static ProcessInterruption& instance();
};

// Everything the program asks of the host system. main builds the only real one. Files,
// environment, clock, randomness and the interruption may be used from several threads at
// once; a transport only from one at a time.
struct Platform {
  Files& files;
  Env& env;
  Clock& clock;
  Http& http;
  Random& random;
  Interruption& interruption = ProcessInterruption::instance();
  // A further transport of the same kind with connections of its own, for work that runs
  // beside the rest on another thread. When unset, such work shares `http`, which must then
  // be safe to call from several threads.
  std::function<std::unique_ptr<Http>()> newHttp = {};
  // The system's store of secrets (platform/key_store.h), where the configuration looks for
  // the key; none when null.
  KeyStore* keyStore = nullptr;
};

// Told how far a long transfer has come: the bytes done so far and, when known, how many
// there are in all. Called often; deciding how often to pass it on is the listener's.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void transferred(std::int64_t done, std::optional<std::int64_t> total) = 0;
};

// A deadline for the work done under it, the platform it runs on, and who hears of the
// progress of its transfers.
class Context {
 public:
  // No deadline, never done.
  static Context background(Platform& os) { return Context(os, std::nullopt, nullptr); }
  // The same platform with the earlier of this context's deadline and `at`.
  Context withDeadline(Clock::time_point at) const {
    if (deadline_ && *deadline_ < at) return *this;
    return Context(*os_, at, progress_);
  }
  // The same context, its transfers reported to `progress` (none when null).
  Context withProgress(Progress* progress) const { return Context(*os_, deadline_, progress); }
  // Where the transfers report their progress; null when nobody listens.
  Progress* progress() const { return progress_; }
  // Whether the run was asked to stop (Ctrl+C and the like).
  bool interrupted() const { return os_->interruption.status() != 0; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  Platform& os() const { return *os_; }

 private:
  Context(Platform& os, std::optional<Clock::time_point> deadline, Progress* progress)
      : os_(&os), deadline_(deadline), progress_(progress) {}
  Platform* os_;
  std::optional<Clock::time_point> deadline_;
  Progress* progress_;
};

}  // namespace platform
