#pragma once

#include <map>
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
                                            platform::Clock::time_point) override {
    return base::Error("connection refused");
  }
};

struct OfflinePlatform {
  platform::SystemRandom random;
  platform::RealFiles files{random};
  NoEnv env;
  platform::RealClock clock;
  NoHttp http;
  platform::Platform os{files, env, clock, http, random};
};

}  // namespace fuzzing
