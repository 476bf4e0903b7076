#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/http.h"

namespace fuzzing {

// An empty environment.
class NoEnv : public platform::Env {
 public:
  std::optional<std::string> get(const std::string&) override { return std::nullopt; }
};

// A transport that refuses every request before anything leaves the process.
class NoHttp : public platform::Http {
 public:
  base::Result<platform::HttpResponse> send(const platform::HttpRequest&,
                                            const platform::ExchangeLimits&) override {
    return base::Error("connection refused");
  }
};

// The host's files for reading only: whatever path an input names, nothing is created,
// moved or removed.
class ReadOnlyFiles : public platform::RealFiles {
 public:
  using RealFiles::RealFiles;
  base::Result<std::unique_ptr<platform::File>> createTemp(const std::string& dir, std::string_view,
                                                           std::string_view,
                                                           std::string*) override {
    return refuse(dir);
  }
  base::Error moveNoReplace(const std::string&, const std::string& to) override {
    return refuse(to).error();
  }
  base::Error remove(const std::string& path) override { return refuse(path).error(); }

 private:
  static base::Result<std::unique_ptr<platform::File>> refuse(const std::string& path) {
    return base::Error("open " + path + ": read-only file system");
  }
};

struct OfflinePlatform {
  platform::SystemRandom random;
  ReadOnlyFiles files{random};
  NoEnv env;
  platform::RealClock clock;
  NoHttp http;
  platform::Platform os{files, env, clock, http, random};
};

}  // namespace fuzzing
