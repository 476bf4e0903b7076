#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stop_signal.h"

namespace httplib {
struct Response;
}

namespace sandbox {

// A reply queued by a test to answer matching requests in place of the service.
struct Script {
  std::string method;  // empty: any method
  std::string path;    // the request path without query
  int64_t times = 1;   // 0: every matching request from now on
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<uint64_t> bodyBytes;  // that many letters "x" instead of `body`
  bool pdf = false;                   // `bodyBytes` begin with "%PDF-" and end with a line "%%EOF"
  std::optional<uint64_t> declaredLength;  // the Content-Length sent, whatever the body
  std::optional<uint64_t> closeAfter;      // body bytes sent before the connection is cut
  uint64_t cutLast = 0;         // bytes at the end of the body never sent; the connection is cut
  bool closeDelimited = false;  // no Content-Length: the body ends when the connection closes
  bool chunked = false;
  bool gzip = false;
  int64_t stallMs = 0;       // wait between the headers and the body
  int64_t paceMs = 0;        // wait before each piece of the body
  int64_t readStallMs = 0;   // wait before the request's body is read
  int64_t readPaceMs = 0;    // wait after each 64 KiB of the request's body read
  uint64_t headerBytes = 0;  // letters "x" in one extra header line
  uint64_t headerLines = 0;  // extra short header lines
  bool drop = false;         // close the connection without any reply
};

// Reads one script object; on failure returns nothing and sets `error`.
std::optional<Script> parseScript(const nlohmann::json& value, std::string& error);

// Queued scripts, first queued first matched. Thread-safe.
class ScriptQueue {
 public:
  void add(std::vector<Script> scripts);
  // The first script matching the method and either form of the path (as sent or
  // percent-decoded), counted as used once.
  std::optional<Script> take(const std::string& method, const std::string& rawPath,
                             const std::string& decodedPath);
  void clear();
  // How the script that will answer such a request reads its body (readStallMs, readPaceMs),
  // taking nothing; both 0 when no script will.
  struct Reading {
    int64_t stallMs = 0;
    int64_t paceMs = 0;
  };
  Reading reading(const std::string& method, const std::string& rawPath,
                  const std::string& decodedPath);

 private:
  std::mutex mutex_;
  std::deque<Script> scripts_;
};

// Closes, without a word, the connection that came from the client at that address and port;
// false when no such connection is open.
bool dropConnection(const std::string& remoteAddress, int remotePort);

// The clients' ends of the connections open now, as the request record names them
// ("127.0.0.1:41234", "[::1]:41234"), sorted.
std::vector<std::string> openConnections();

// Fills the response with the scripted reply. Its body is streamed with exactly the framing
// the script asks for; `stop` ends a stall early.
void sendScripted(const Script& script, httplib::Response& response, StopSignal& stop);

}  // namespace sandbox
