#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// A tagmend-sandbox process on 127.0.0.1 and an ephemeral port, stopped when destroyed.
class Sandbox {
 public:
  // Extra command-line arguments are passed on (for example {"--job-ms", "0"}).
  explicit Sandbox(std::vector<std::string> args = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // "http://127.0.0.1:PORT" (or "https://localhost:PORT" when started with a certificate).
  const std::string& url() const { return url_; }
  // url() + "/api/v1", the base URL the program is configured with.
  std::string baseURL() const { return url_ + "/api/v1"; }
  // The API key the sandbox accepts.
  const std::string& apiKey() const { return apiKey_; }

  // The service requests received so far, oldest first; each an object with "method",
  // "target" (path and query as sent), "headers" (lower-case names to values), "body"
  // (text, invalid UTF-8 replaced) and "body_size".
  nlohmann::json requests() const;
  // Forgets the recorded requests.
  void clearRequests() const;
  // Queues a scripted reply; see sandbox/README.md for its members.
  void script(const nlohmann::json& reply) const;

 private:
  int pid_ = -1;
  std::string url_;
  std::string apiKey_;
};

}  // namespace testsupport
