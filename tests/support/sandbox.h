#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A reply received from the sandbox by Sandbox::send.
struct SandboxReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the last of a repeated one
  std::string body;                            // as received, not decoded
};

// A tagmend-sandbox process on 127.0.0.1 and an ephemeral port, stopped when destroyed.
// With "--cert" among the arguments and no "--host", it serves HTTPS on "localhost"; the
// control requests then go over HTTPS too, without certificate checks. Idle connections stay
// open for an hour unless the arguments say otherwise ("--keep-alive-s"): a client that
// pauses, however long a busy machine makes its pause, finds its connection as it left it.
// Failing to start throws std::runtime_error.
// On Windows (sandbox_win.cpp) the test program cannot start the Linux sandbox itself: the
// launcher named by TAGMEND_TEST_LAUNCHER (tests/launcher, run on Linux by
// scripts/test-windows.sh) starts and stops one per Sandbox, with the same arguments, and
// the control requests go through WinHTTP. Argument paths are Linux paths there.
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
  // The sandbox's process ID (POSIX systems; on Windows, the launcher's number for it).
  int pid() const { return pid_; }

  // The service requests received so far, oldest first; each an object with "method",
  // "target" (path and query as sent), "headers" (lower-case names to values), "body"
  // (text, invalid UTF-8 replaced) and "body_size".
  nlohmann::json requests() const;
  // Forgets the recorded requests; queued scripts stay.
  void clearRequests() const;
  // Queues a scripted reply; see sandbox/README.md for its members.
  void script(const nlohmann::json& reply) const;
  // Forgets the recorded requests and the queued scripts; jobs and credits stay.
  void reset() const;
  // The connections open now, as the request records name them ("127.0.0.1:PORT"), the one
  // that asks included.
  nlohmann::json connections() const;
  // Waits until the sandbox has closed its end of the connection that a request record names:
  // its client then finds it closed. Throws std::runtime_error when that takes a minute.
  // Wine's WinHTTP keeps the connections of a process in one pool, so that the control
  // requests may ride the very connection waited for; there the pauses between them outlast
  // the keep-alive time of the tests that wait (a second), so that it idles out, and by half a
  // second, so that no control request meets its close.
  void waitForClose(const std::string& connection) const {
#ifdef _WIN32
    constexpr std::chrono::milliseconds kPause{1500};
#else
    constexpr std::chrono::milliseconds kPause{50};
#endif
    for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::minutes(1);
         waited += kPause) {
      bool open = false;
      for (const auto& name : connections()) open = open || name == connection;
      if (!open) return;
      std::this_thread::sleep_for(kPause);
    }
    throw std::runtime_error("the sandbox kept the connection " + connection + " open");
  }

  // Sends one request to url() + target (target: path and query) with the given headers
  // (for example "Authorization: Bearer KEY") and body, without offering compression.
  // Throws std::runtime_error when no reply arrives.
  SandboxReply send(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {},
                    const std::string& body = "") const;

 private:
  // A control request below "/_sandbox/"; throws unless the reply is 200.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  int pid_ = -1;
  int stdoutFD_ = -1;
  std::string url_;
  std::string apiKey_;
};

}  // namespace testsupport
