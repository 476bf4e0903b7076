#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/clock.h"

namespace base {

// The hosted service's own address; configuration can point elsewhere.
inline constexpr const char* kDefaultBaseURL = "https://api.tagmend.io/api/v1";
inline constexpr platform::Duration kDefaultWaitTimeout = std::chrono::minutes(15);
inline constexpr platform::Duration kDefaultPollInterval = std::chrono::seconds(3);

// What every service operation works from; a plain value copied into each.
struct Config {
  std::string APIKey;
  std::string BaseURL = kDefaultBaseURL;  // never ends in "/" once loaded
  platform::Duration WaitTimeout = kDefaultWaitTimeout;
  platform::Duration PollInterval = kDefaultPollInterval;
};

// Whether the configuration may be used to talk to the service. Fails with
// "set TAGMEND_API_KEY to your organization API key",
// "API URL must be an HTTPS base URL without credentials, query or fragment" or
// "API URL must use HTTPS (HTTP is allowed only for local testing)".
Error validateConfig(const Config& config);

// Whether a host name (without port or brackets) is one of the loopback names that plain
// HTTP may reach: "localhost", "127.0.0.1", "::1", compared exactly.
bool isLoopbackHost(const std::string& hostname);

}  // namespace base
