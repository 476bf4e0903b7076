#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/clock.h"

namespace platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most a reply's header block may take, status line and line ends included; a larger
// one fails the exchange with kHeaderTooLarge.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
inline constexpr const char* kHeaderTooLarge = "response header too large";

// The User-Agent every transport sends with each request, and to a proxy when it opens a
// tunnel: "tagmend/" and the program's version. Some proxies and filters refuse requests
// without one.
std::string userAgent();

// A request body produced while it goes out, such as a file read piece by piece: its length
// is declared before the first byte is sent. A source that fails ends the request before the
// body is complete, so the server never sees a whole request; the exchange then fails with
// the source's own message.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's exact length in bytes.
  virtual std::int64_t size() const = 0;
  // Reads the next bytes, up to n; 0 only after size() bytes.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Starts again from the first byte, for a request the transport must send once more;
  // false when it cannot.
  virtual bool rewind() = 0;
};

// The failure of an exchange whose body source ended before its declared length.
inline constexpr const char* kBodySourceShort = "request body ended before its declared length";

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute http or https URL
  Headers headers;     // exactly these, beside what the transport must send
  // Sent with its exact length; a POST without body sends an empty one.
  std::optional<std::string_view> body;
  // When set, the body comes from it instead, pulled while it is sent.
  BodySource* bodySource = nullptr;
  // When set, a failed exchange stores here whether the whole request had gone out before
  // it failed, so that the server may have acted on it.
  bool* sent = nullptr;
};

// The failure of an exchange that the process's interruption ended.
inline constexpr const char* kInterrupted = "interrupted";

// The body of a reply, read in pieces.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Reads up to n bytes; 0 means the end of the body.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  // The declared length of the body, when there is one that counts decoded bytes.
  std::optional<std::int64_t> contentLength;
  std::unique_ptr<HttpBody> body;

  // The first header of that name, compared without letter case; empty when absent.
  std::string header(std::string_view name) const;
};

// Adds one header line of a reply (without its line end): "Name: value", or a folded
// continuation of the previous header. Other lines are ignored.
void addHeaderLine(Headers& headers, std::string_view line);

// A Content-Length value as a count of bytes, or nullopt when it is not plain digits.
std::optional<std::int64_t> parseContentLength(std::string_view text);

// The time limits of one exchange. `wait` bounds every wait for the other side: from the start
// until the request's body begins to go out (connecting included), between two pieces of the
// request's body, from the request's end until the reply's head is complete, and between two
// pieces of the reply's body. A transfer that keeps moving is never cut by it. Nothing goes on
// past `deadline`, reading the body included.
struct ExchangeLimits {
  Duration wait;
  Clock::time_point deadline = Clock::time_point::max();
};

// The failure of an exchange that ran into one of its limits, after `elapsed` since it started
// and with `received` bytes of the reply's body: "Operation timed out after N milliseconds with
// M bytes received".
base::Error timedOut(Duration elapsed, long long received);

// How long an exchange that is not a GET still waits for its reply, head and body, when the
// first interruption comes after its whole request went out: the server may have acted on it,
// and the reply says what it made. Any other exchange ends at once with kInterrupted, and so
// does this one when the time is up.
inline constexpr Duration kReplyGraceAfterInterruption = std::chrono::seconds(5);

// One HTTP exchange: one request, its final-for-this-hop reply. Never follows redirects,
// offers gzip and decodes it (and deflate), verifies TLS, takes proxies by proxyRoute; a
// proxy's 407 is a failure of the exchange, not a reply.
// Keeps its connections for the exchanges that follow: one per host, replaced without an
// error when the server closed it while idle; a request that may have reached the server is
// sent again only when it is a GET. Fails with the library's description of what went wrong,
// kHeaderTooLarge, timedOut's text when a limit ran out, or kInterrupted; the limits cover
// reading the body too. A body dropped before its end closes its connection. A body whose
// connection ends before its declared length or, chunked, before its last chunk fails its
// read, and so does a compressed body that ends before its compressed stream does. Only a
// plain body without declared length, which ends with its connection, cannot tell a cut from
// its end.
class Http {
 public:
  virtual ~Http() = default;
  virtual base::Result<HttpResponse> send(const HttpRequest& request,
                                          const ExchangeLimits& limits) = 0;
};

}  // namespace platform
