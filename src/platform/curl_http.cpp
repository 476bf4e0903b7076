#include "platform/curl_http.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "platform/curl_api.h"

namespace platform {
namespace {

// Body bytes held before the transfer pauses until the reader catches up.
constexpr std::size_t kBufferedBytes = 256 * 1024;
// Uploads go out in large pieces. Socket reads keep libcurl's small default: while the
// transfer is paused, libcurl holds everything it decoded from one read, and a gzip reply can
// expand a thousandfold.
constexpr long kUploadBuffer = 512 * 1024;

// One transfer: the libcurl handles, the reply's head and the body bytes not yet read.
class Exchange {
 public:
  Exchange(const CurlAPI& curl, Clock& clock, Clock::time_point deadline)
      : curl_(curl), clock_(clock), deadline_(deadline), start_(clock.now()) {}
  ~Exchange() {
    if (easy_ != nullptr) {
      if (multi_ != nullptr) curl_.multi_remove_handle(multi_, easy_);
      curl_.easy_cleanup(easy_);
    }
    if (multi_ != nullptr) curl_.multi_cleanup(multi_);
    curl_.slist_free_all(headerList_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  base::Error start(const HttpRequest& request, const std::optional<std::string>& caFile,
                    const std::optional<std::string>& caDir) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_.now());
    if (remaining.count() <= 0) return timeoutError();
    easy_ = curl_.easy_init();
    multi_ = curl_.multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return base::Error("cannot initialize libcurl");

    curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
    curl_.easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_.easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_.easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_.easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_.easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_.easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile && !caFile->empty()) curl_.easy_setopt(easy_, CURLOPT_CAINFO, caFile->c_str());
    if (caDir && !caDir->empty()) curl_.easy_setopt(easy_, CURLOPT_CAPATH, caDir->c_str());
    curl_.easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_.easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    curl_.easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                      static_cast<long>(std::min<long long>(remaining.count(), LONG_MAX)));

    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
      if (base::equalFold(name, "Content-Type")) hasContentType = true;
      // "Name;" is libcurl's form for a header sent with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList_ = curl_.slist_append(headerList_, line.c_str());
    }
    // libcurl's default "Accept" and "Expect" headers are not part of the request.
    headerList_ = curl_.slist_append(headerList_, "Accept:");
    headerList_ = curl_.slist_append(headerList_, "Expect:");

    static const char kEmpty[] = "";
    const char* data = request.body && !request.body->empty() ? request.body->data() : kEmpty;
    curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    if (request.method == "POST") {
      // Without it, libcurl labels every POST as a form.
      if (!hasContentType) headerList_ = curl_.slist_append(headerList_, "Content-Type:");
      curl_.easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_.easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, size);
      curl_.easy_setopt(easy_, CURLOPT_POSTFIELDS, data);
    } else if (request.method == "GET" && !request.body) {
      curl_.easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_.easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body) {
        curl_.easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_.easy_setopt(easy_, CURLOPT_POSTFIELDS, data);
      }
    }
    curl_.easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    curl_.easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_.easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    CURLMcode mc = curl_.multi_add_handle(multi_, easy_);
    if (mc != CURLM_OK) return base::Error(curl_.multi_strerror(mc));
    return {};
  }

  // Runs the transfer until the reply's head is complete.
  base::Error awaitHead() {
    while (!headDone_ && !finished_) {
      if (base::Error err = step()) return err;
    }
    if (!headDone_) return failure();
    return {};
  }

  int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }

  // Waits for the first bytes, then also takes what more is ready at once, up to n.
  base::Result<std::size_t> read(char* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    for (;;) {
      std::size_t held = buffer_.size() - head_;
      if (held >= n || finished_) break;
      if (paused_) {
        if (held > 0) break;
        paused_ = false;
        // Unpausing may hand over the held-back data at once, through onBody.
        CURLcode rc = curl_.easy_pause(easy_, CURLPAUSE_CONT);
        if (rc != CURLE_OK) return base::Error(curl_.easy_strerror(rc));
      } else if (held > 0) {
        if (base::Error err = perform()) return err;
        if (buffer_.size() - head_ == held) break;
      } else if (base::Error err = step()) {
        return err;
      }
    }
    std::size_t got = std::min(n, buffer_.size() - head_);
    if (got == 0) {
      if (result_ != CURLE_OK) return failure();
      return std::size_t{0};
    }
    std::memcpy(buf, buffer_.data() + head_, got);
    head_ += got;
    return got;
  }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::size_t len = size * count;
    if (self->headDone_) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      self->headers_.clear();
      std::size_t space = line.find(' ');
      self->status_ = 0;
      for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        self->status_ = self->status_ * 10 + (line[i] - '0');
      }
    } else if (line.empty()) {
      if (self->status_ >= 200) self->headDone_ = true;  // 1xx replies come before the final one
    } else {
      addHeaderLine(self->headers_, line);
    }
    return len;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::size_t len = size * count;
    self->headDone_ = true;
    std::size_t pending = self->buffer_.size() - self->head_;
    if (pending >= kBufferedBytes) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Read bytes are dropped once they make up half the buffer: each byte moves once at most.
    if (self->head_ > 0 && self->head_ >= self->buffer_.size() - self->head_) {
      self->buffer_.erase(0, self->head_);
      self->head_ = 0;
    }
    self->buffer_.append(data, len);
    self->received_ += static_cast<long long>(len);
    return len;
  }

  // One round of network work: transfers what is ready, else waits for the socket, never
  // past the deadline.
  base::Error step() {
    auto now = clock_.now();
    if (now >= deadline_) return timeoutError();
    if (base::Error err = perform()) return err;
    if (finished_ || head_ < buffer_.size() || paused_) return {};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
    wait = std::clamp<long long>(wait, 1, 1000);
    CURLMcode mc = curl_.multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
    if (mc != CURLM_OK) return base::Error(curl_.multi_strerror(mc));
    return {};
  }

  // Transfers what is ready without waiting and notes the end of the transfer.
  base::Error perform() {
    int running = 0;
    CURLMcode mc = curl_.multi_perform(multi_, &running);
    if (mc != CURLM_OK) return base::Error(curl_.multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_.multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    return {};
  }

  base::Error failure() const {
    if (errorText_[0] != '\0') return base::Error(errorText_);
    return base::Error(curl_.easy_strerror(result_ != CURLE_OK ? result_ : CURLE_GOT_NOTHING));
  }

  base::Error timeoutError() const {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count();
    return base::Error("Operation timed out after " + std::to_string(elapsed) +
                       " milliseconds with " + std::to_string(received_) + " bytes received");
  }

  const CurlAPI& curl_;
  Clock& clock_;
  Clock::time_point deadline_;
  Clock::time_point start_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  char errorText_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  Headers headers_;
  bool headDone_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::string buffer_;
  std::size_t head_ = 0;
  long long received_ = 0;
};

class CurlBody : public HttpBody {
 public:
  explicit CurlBody(std::unique_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    return exchange_->read(buf, n);
  }

 private:
  std::unique_ptr<Exchange> exchange_;
};

}  // namespace

CurlHttp::CurlHttp(Env& env, Clock& clock) : env_(env), clock_(clock) {}

CurlHttp::~CurlHttp() = default;

base::Result<HttpResponse> CurlHttp::send(const HttpRequest& request, Clock::time_point deadline) {
  base::Result<const CurlAPI*> curl = curlAPI();
  if (!curl) return curl.error();
  auto exchange = std::make_unique<Exchange>(**curl, clock_, deadline);
  if (base::Error err =
          exchange->start(request, env_.get("SSL_CERT_FILE"), env_.get("SSL_CERT_DIR"))) {
    return err;
  }
  if (base::Error err = exchange->awaitHead()) return err;
  HttpResponse response;
  response.status = exchange->status();
  response.headers = exchange->takeHeaders();
  // A compressed reply's declared length counts encoded bytes, not what the reader sees.
  if (response.header("Content-Encoding").empty()) {
    response.contentLength = parseContentLength(response.header("Content-Length"));
  }
  response.body = std::make_unique<CurlBody>(std::move(exchange));
  return response;
}

}  // namespace platform
