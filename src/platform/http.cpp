#include "platform/http.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "base/strings.h"
#include "base/version.h"
#include "platform/reply_body.h"

namespace platform {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Compressed bytes taken from the raw body at a time.
constexpr std::size_t kCompressedPiece = 64 * 1024;
// What is read, and dropped, of a raw body after its compressed stream ended: its framing's
// end, so that the connection can be kept.
constexpr std::size_t kAfterStreamEnd = 64 * 1024;

// The raw body as it is.
class PlainBody : public HttpBody {
 public:
  explicit PlainBody(std::unique_ptr<RawBody> raw) : raw_(std::move(raw)) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override { return raw_->read(buf, n); }

 private:
  std::unique_ptr<RawBody> raw_;
};

// The raw body inflated; 32 added to the window size takes a gzip or a zlib header alike.
class InflatedBody : public HttpBody {
 public:
  InflatedBody(std::unique_ptr<RawBody> raw, const Inflate& zlib)
      : raw_(std::move(raw)), zlib_(zlib), in_(kCompressedPiece) {}
  ~InflatedBody() override {
    if (started_) zlib_.end(&stream_);
  }
  InflatedBody(const InflatedBody&) = delete;
  InflatedBody& operator=(const InflatedBody&) = delete;

  base::Error start() {
    if (zlib_.init(&stream_, 15 + 32, ZLIB_VERSION, static_cast<int>(sizeof stream_)) != Z_OK) {
      return base::Error("cannot start inflating");
    }
    started_ = true;
    return {};
  }

  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    for (;;) {
      if (streamEnded_) return std::size_t{0};
      if (stream_.avail_in == 0 && !rawEnded_) {
        base::Result<std::size_t> got = raw_->read(in_.data(), in_.size());
        if (!got) return got.error();
        if (*got == 0) rawEnded_ = true;
        compressedSeen_ = compressedSeen_ || *got > 0;
        stream_.next_in = reinterpret_cast<Bytef*>(in_.data());
        stream_.avail_in = static_cast<uInt>(*got);
      }
      stream_.next_out = reinterpret_cast<Bytef*>(buf);
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
      const std::size_t room = stream_.avail_out;
      int rc = zlib_.run(&stream_, Z_NO_FLUSH);
      std::size_t produced = room - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        streamEnded_ = true;
        dropTheRest();
        return produced;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Error(std::string(kBadEncoding) +
                           (stream_.msg != nullptr ? stream_.msg : "invalid compressed data"));
      }
      if (produced > 0) return produced;
      // zlib made no progress on all there is: the stream stopped short of its end.
      if (rawEnded_ && stream_.avail_in == 0) {
        if (!compressedSeen_) return std::size_t{0};  // an empty body needs no decoding
        return base::Error(kEncodingCut);
      }
    }
  }

 private:
  // Reads what the raw body still holds after the stream's end, up to a bound; the content is
  // complete, so a failure there is no failure of the body.
  void dropTheRest() {
    for (std::size_t dropped = 0; !rawEnded_ && dropped < kAfterStreamEnd;) {
      base::Result<std::size_t> got = raw_->read(in_.data(), in_.size());
      if (!got || *got == 0) return;
      dropped += *got;
    }
  }

  std::unique_ptr<RawBody> raw_;
  const Inflate& zlib_;
  std::vector<char> in_;
  z_stream stream_ = {};
  bool started_ = false;
  bool rawEnded_ = false;
  bool compressedSeen_ = false;
  bool streamEnded_ = false;
};

}  // namespace

base::Error timedOut(Duration elapsed, long long received) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return base::Error("Operation timed out after " + std::to_string(ms) + " milliseconds with " +
                     std::to_string(received) + " bytes received");
}

base::Error attachBody(HttpResponse& response, std::unique_ptr<RawBody> raw, const Inflate& zlib) {
  std::string encoding = base::toLowerASCII(trimBlanks(response.header("Content-Encoding")));
  if (encoding.empty() || encoding == "identity") {
    response.contentLength = parseContentLength(response.header("Content-Length"));
    response.body = std::make_unique<PlainBody>(std::move(raw));
    return {};
  }
  if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
    return base::Error("unsupported content encoding " + base::quoted(encoding));
  }
  // A compressed reply's declared length counts encoded bytes, not what the reader sees.
  response.contentLength.reset();
  auto inflated = std::make_unique<InflatedBody>(std::move(raw), zlib);
  if (base::Error err = inflated->start()) return err;
  response.body = std::move(inflated);
  return {};
}

std::string userAgent() { return std::string("tagmend/") + base::kVersion; }

void addHeaderLine(Headers& headers, std::string_view line) {
  if (line.empty()) return;
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    headers.back().second.append(" ").append(trimBlanks(line));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                         std::string(trimBlanks(line.substr(colon + 1))));
  }
}

std::optional<std::int64_t> parseContentLength(std::string_view text) {
  text = trimBlanks(text);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalFold(key, name)) return value;
  }
  return {};
}

}  // namespace platform
