#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/config.h"
#include "platform/context.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace servicetest {

// A fresh sandbox, the real platform with the libcurl transport, a configuration with the
// sandbox's key and base URL, and a temporary directory.
class OnlineTest : public ::testing::Test {
 protected:
  OnlineTest() {
    config.APIKey = sandbox.apiKey();
    config.BaseURL = sandbox.baseURL();
  }
  // The real platform, under a deadline `timeLimit` from now when a test sets one.
  platform::Context ctx() {
    platform::Context c = platform::Context::background(p.os);
    return timeLimit ? c.withDeadline(p.os.clock.now() + *timeLimit) : c;
  }
  std::optional<platform::Duration> timeLimit;
  // Queues one scripted reply for the path below the base URL.
  void reply(const std::string& method, const std::string& path, int status,
             const std::string& body, nlohmann::json extra = nlohmann::json::object()) {
    extra["method"] = method;
    extra["path"] = "/api/v1" + path;
    extra["status"] = status;
    extra["body"] = body;
    sandbox.script(extra);
  }

  testsupport::Sandbox sandbox;
  testsupport::OnlinePlatform p;
  base::Config config;
  testsupport::TempDir dir;
};

}  // namespace servicetest
