#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/key_store.h"
#include "platform/system_http.h"
#include "support/pdf_maker.h"

namespace testsupport {

// A mutex that lets the fake holding it be moved or copied: the copy gets a mutex of its own.
struct OwnMutex {
  std::mutex m;
  OwnMutex() = default;
  OwnMutex(const OwnMutex&) {}
  OwnMutex& operator=(const OwnMutex&) { return *this; }
};

// Environment variables from a map, and the folders the system names from another (none
// unless set).
class FakeEnv : public platform::Env {
 public:
  FakeEnv() = default;
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> userFolder(Folder folder) override {
    auto it = folders_.find(folder);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) { vars_[name] = value; }
  void setFolder(Folder folder, const std::string& path) { folders_[folder] = path; }

 private:
  std::map<std::string, std::string> vars_;
  std::map<Folder, std::string> folders_;
};

// A store of secrets in a map; `failure`, when set, fails every call with that text.
class FakeKeyStore : public platform::KeyStore {
 public:
  std::string name() const override { return "test store"; }
  base::Result<std::optional<std::string>> read(const std::string& target) override {
    if (!failure.empty()) return base::Error(failure);
    auto it = secrets.find(target);
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Error write(const std::string& target, const std::string& secret) override {
    if (!failure.empty()) return base::Error(failure);
    secrets[target] = secret;
    return {};
  }
  std::map<std::string, std::string> secrets;
  std::string failure;
};

// A transport that records every request with its limits and answers it: with the next
// queued reply, else with what the handler returns (status and body), else by refusing it
// with "connection refused", so that nothing leaves the process. Exchanges from several
// threads take turns.
class FakeHttp : public platform::Http {
 public:
  struct Reply {
    int status = 200;
    platform::Headers headers;
    std::string body;
    std::string failure;  // when set, the exchange fails with this text
    bool sent = false;    // with a failure: the whole request had gone out before it
  };
  using Handler = std::function<std::pair<int, std::string>(const platform::HttpRequest&)>;
  using ReplyHandler = std::function<Reply(const platform::HttpRequest&)>;

  FakeHttp() = default;
  explicit FakeHttp(Handler handler) : handler_(std::move(handler)) {}
  // Answers every request that no queued reply answers with what `handler` returns.
  void answer(ReplyHandler handler) { replyHandler_ = std::move(handler); }
  base::Result<platform::HttpResponse> send(const platform::HttpRequest& request,
                                            const platform::ExchangeLimits& limits) override;

  // Queues a reply for one request.
  void add(Reply reply) { replies_.push_back(std::move(reply)); }
  // Queues a redirect reply with that status and Location.
  void redirect(int status, const std::string& location) {
    add({status, {{"Location", location}}, "", ""});
  }
  // The requests sent so far, oldest first, and the limits each was given.
  const std::vector<platform::HttpRequest>& sent() const { return sent_; }
  const std::vector<platform::ExchangeLimits>& limits() const { return limits_; }

 private:
  OwnMutex mu_;  // one exchange at a time, from any thread
  Handler handler_;
  ReplyHandler replyHandler_;
  std::deque<Reply> replies_;
  std::vector<platform::HttpRequest> sent_;
  std::deque<std::string> sourcedBodies_;  // the bodies of sent_ that came from a source
  std::vector<platform::ExchangeLimits> limits_;
};

// Forwards every call to another file system; a test overrides the one call it makes fail.
class ForwardingFiles : public platform::Files {
 public:
  explicit ForwardingFiles(platform::Files& inner) : inner_(inner) {}
  base::Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override {
    return inner_.openRead(path);
  }
  base::Result<std::unique_ptr<platform::File>> createTemp(const std::string& dir,
                                                           std::string_view prefix,
                                                           std::string_view suffix,
                                                           std::string* path) override {
    return inner_.createTemp(dir, prefix, suffix, path);
  }
  base::Error moveNoReplace(const std::string& from, const std::string& to) override {
    return inner_.moveNoReplace(from, to);
  }
  base::Error remove(const std::string& path) override { return inner_.remove(path); }
  base::Error checkNewName(const std::string& path) override { return inner_.checkNewName(path); }
  base::Error checkNameFits(const std::string& path) override { return inner_.checkNameFits(path); }
  std::string openedName(const std::string& path) override { return inner_.openedName(path); }
  base::Result<std::vector<platform::DirEntry>> listDir(const std::string& path) override {
    return inner_.listDir(path);
  }
  base::Result<platform::FileInfo> stat(const std::string& path) override {
    return inner_.stat(path);
  }
  base::Result<std::string> absolutePath(const std::string& path) override {
    return inner_.absolutePath(path);
  }
  base::Result<std::string> finalPath(const std::string& path) override {
    return inner_.finalPath(path);
  }
  base::Error makeDirectories(const std::string& path) override {
    return inner_.makeDirectories(path);
  }
  base::Result<std::unique_ptr<platform::File>> openAppend(const std::string& path) override {
    return inner_.openAppend(path);
  }
  base::Error replace(const std::string& from, const std::string& to) override {
    return inner_.replace(from, to);
  }
  base::Result<std::unique_ptr<platform::FileLock>> tryLock(const std::string& path,
                                                            std::int64_t offset,
                                                            bool shared) override {
    return inner_.tryLock(path, offset, shared);
  }
  base::Result<std::unique_ptr<platform::FileLock>> lock(const std::string& path,
                                                         std::int64_t offset,
                                                         bool shared) override {
    return inner_.lock(path, offset, shared);
  }
  base::Result<platform::PathFacts> inspect(const std::string& path) override {
    return inner_.inspect(path);
  }
  base::Error makeSharedDirectories(const std::string& path) override {
    return inner_.makeSharedDirectories(path);
  }
  base::Error makeShared(const std::string& path) override { return inner_.makeShared(path); }
  base::Error makePrivate(const std::string& path) override { return inner_.makePrivate(path); }
  base::Result<std::unique_ptr<platform::File>> createPrivateTemp(const std::string& dir,
                                                                  std::string_view prefix,
                                                                  std::string_view suffix,
                                                                  std::string* path) override {
    return inner_.createPrivateTemp(dir, prefix, suffix, path);
  }
  base::Result<platform::Ownership> ownership(const std::string& path) override {
    return inner_.ownership(path);
  }

 protected:
  platform::Files& inner_;
};

// Files that say of every file, whatever its real owner, that it belongs to another account.
class OwnedByAnother : public ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  base::Result<platform::Ownership> ownership(const std::string& path) override {
    base::Result<platform::Ownership> real = inner_.ownership(path);
    if (real) real->otherOwner = true;
    return real;
  }
};

// A clock that only moves when something sleeps; records every sleep. Safe from several
// threads.
class FakeClock : public platform::Clock {
 public:
  time_point now() override {
    std::lock_guard<std::mutex> lock(mu_.m);
    return now_;
  }
  void sleepUntil(time_point at) override {
    std::lock_guard<std::mutex> lock(mu_.m);
    sleeps_.push_back(at - now_);
    now_ = std::max(now_, at);
  }
  // The time moves on to `at` at once; the wait itself lasts a moment of real time at most, so
  // that a loop of such waits lets other threads go on.
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point at,
               const std::function<bool()>& done) override {
    if (done()) return true;
    {
      std::lock_guard<std::mutex> own(mu_.m);
      now_ = std::max(now_, at);
    }
    return cv.wait_for(lock, std::chrono::milliseconds(1), done);
  }
  const std::vector<std::chrono::steady_clock::duration>& sleeps() const { return sleeps_; }
  // The time of day, moved on by advanceWall; once stopped by stopWall, it stands until moved.
  std::chrono::system_clock::time_point wallNow() override {
    std::lock_guard<std::mutex> lock(mu_.m);
    return (wallStopped_ ? std::chrono::system_clock::time_point{}
                         : std::chrono::system_clock::now()) +
           wallOffset_;
  }
  void advanceWall(std::chrono::system_clock::duration by) {
    std::lock_guard<std::mutex> lock(mu_.m);
    wallOffset_ += by;
  }
  void stopWall(std::chrono::system_clock::time_point at) {
    std::lock_guard<std::mutex> lock(mu_.m);
    wallStopped_ = true;
    wallOffset_ = at.time_since_epoch();
  }

 private:
  OwnMutex mu_;
  std::chrono::system_clock::duration wallOffset_{};
  bool wallStopped_ = false;
  time_point now_{std::chrono::hours(1)};
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

// An interruption a test asks for.
class FakeInterruption : public platform::Interruption {
 public:
  int status() override { return status_; }
  void interrupt(int status = 130) { status_ = status; }

 private:
  std::atomic<int> status_ = 0;
};

// A platform of real files and clock, a fake environment and a refusing transport.
struct OfflinePlatform {
  platform::SystemRandom random;
  platform::RealFiles files{random};
  FakeEnv env;
  platform::RealClock clock;
  FakeHttp http;
  platform::Platform os{files, env, clock, http, random};
};

// The real platform with a fake environment, for tests that talk to a sandbox.
struct OnlinePlatform {
  platform::SystemRandom random;
  platform::RealFiles files{random};
  FakeEnv env;
  platform::RealClock clock;
  platform::SystemHttp http{env, clock};
  platform::Platform os{files, env, clock, http, random};
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path(), the system's separator and name
#ifdef _WIN32
  std::string file(const std::string& name) const { return path_ + "\\" + name; }
#else
  std::string file(const std::string& name) const { return path_ + "/" + name; }
#endif
  // Writes a file below the directory, writable by its owner alone, and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// The names of a directory's entries, sorted.
std::vector<std::string> namesIn(const std::string& dir);

}  // namespace testsupport
