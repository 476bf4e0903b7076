#pragma once

// What both transports do alike with a reply's body: decode its content and hand it to the
// reader.

#include <zlib.h>

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "platform/http.h"

namespace platform {

// zlib's inflate entry points: linked into the Windows program, and loaded with libcurl
// elsewhere (curl_api.h).
struct Inflate {
  decltype(&inflateInit2_) init;
  decltype(&inflate) run;
  decltype(&inflateEnd) end;
};

// A reply's body as its connection carries it, before content decoding.
class RawBody {
 public:
  virtual ~RawBody() = default;
  // Reads up to n bytes; 0 means the end of the body.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// The failures of a compressed body: its data is no valid stream (followed by zlib's message),
// or it ends before its stream does.
inline constexpr const char* kBadEncoding = "Error while processing content unencoding: ";
inline constexpr const char* kEncodingCut =
    "Error while processing content unencoding: unexpected end of file";

// Gives `response`, whose status and headers are set, the body to read from `raw`: decoded when
// its Content-Encoding is gzip, x-gzip or deflate, as it is otherwise. Sets contentLength from
// Content-Length only where it counts what the reader gets: for a body that is not encoded.
// Fails with "unsupported content encoding %q" for any other encoding. The decoded body fails
// a read with kBadEncoding and zlib's message, or with kEncodingCut when the raw body ends
// before the compressed stream (gzip's trailer included); the raw body's own failures come
// through unchanged.
base::Error attachBody(HttpResponse& response, std::unique_ptr<RawBody> raw, const Inflate& zlib);

}  // namespace platform
