#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string certFile;
  std::string keyFile;
  std::string apiKey = "sandbox-demo-key";
  int64_t jobMs = 1500;
  int64_t annualCredits = 100;
  int64_t maxPages = 25;  // the standard document's page limit
  std::string basePath = "/api/v1";
  int64_t keepAliveS = 5;  // seconds an idle connection stays open
  // Threads that serve connections: a kept-open connection holds one while it lives, so this
  // many clients' connections (and, beside them, the control requests) are served at once.
  int64_t workers = 64;
  // Seconds a reading or writing of a connection may wait for the client before the sandbox
  // gives it up: long, so that a slow reader is never cut off.
  int64_t readTimeoutS = 300;
  int64_t writeTimeoutS = 300;
};

// Reads "--flag value" or "--flag=value" arguments; on failure returns nothing and sets
// `error`. "--help" sets `help`.
std::optional<Options> parseOptions(const std::vector<std::string>& args, bool& help,
                                    std::string& error);

// The usage text.
const char* usageText();

}  // namespace sandbox
