#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/url.h"
#include "platform/curl_api.h"
#include "platform/interrupt.h"
#include "platform/proxy_env.h"
#include "platform/reply_body.h"
#include "platform/system_http.h"

namespace platform {

// The multi handle holds the connection cache of the run; the share handle carries TLS
// sessions from one connection to the next, which each exchange's own easy handle would
// otherwise keep to itself. The sockets of the cached connections are known here too, so that
// those the server closed while they were idle can be told apart before the next request.
struct SystemHttp::Pool {
  explicit Pool(const CurlAPI& api) : curl(api) {}
  ~Pool() {
    if (multi != nullptr) curl.multi_cleanup(multi);
    if (share != nullptr) curl.share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<Pool*>(user)->sockets.insert(fd);
    return fd;
  }
  static int closeSocket(void* user, curl_socket_t fd) {
    static_cast<Pool*>(user)->sockets.erase(fd);
    return ::close(fd);
  }

  // Makes every kept connection whose server has closed its side look closed to libcurl.
  // libcurl checks a kept connection before it sends on it, but takes a TLS connection whose
  // server sent its closing alert for a live one, and finds it dead only after sending: a
  // request that may not go out twice would then fail. Only while no exchange is under way,
  // so that every socket belongs to an idle connection.
  void dropClosedConnections() {
#ifdef POLLRDHUP
    if (exchanges > 0) return;
    for (curl_socket_t fd : sockets) {
      pollfd probe{fd, POLLRDHUP, 0};
      if (::poll(&probe, 1, 0) <= 0 || (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      // What the server sent before it closed is read and dropped: libcurl then sees the end
      // of the stream, and discards the connection.
      char rest[4096];
      while (::recv(fd, rest, sizeof rest, MSG_DONTWAIT) > 0) {
      }
    }
#endif
  }

  // The bytes the connections' send queues hold, not yet passed on and acknowledged by the
  // other side; 0 where the system does not tell.
  long long queuedOut() const {
    long long total = 0;
#ifdef TIOCOUTQ
    for (curl_socket_t fd : sockets) {
      int queued = 0;
      if (::ioctl(fd, TIOCOUTQ, &queued) == 0) total += queued;
    }
#endif
    return total;
  }

  const CurlAPI& curl;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::set<curl_socket_t> sockets;
  int exchanges = 0;  // exchanges whose body is still held
};

namespace {

// Body bytes held before the transfer pauses until the reader catches up. Reads go straight
// into the reader's buffer; this holds only what arrives while no read is under way, or more
// than a read asked for.
constexpr std::size_t kBufferedBytes = 64 * 1024;
// The buffer's one size: what may be held before the pause, and one more write of libcurl's.
constexpr std::size_t kBufferCapacity = kBufferedBytes + CURL_MAX_WRITE_SIZE;
// A streamed body is copied through libcurl's upload buffer: 64 KiB pieces stay in the
// processor's cache between the file read and the socket write, where larger ones cost more
// than the calls they save. Socket reads keep libcurl's small default: while the transfer is
// paused, libcurl holds what it took from one read.
constexpr long kUploadBuffer = 64 * 1024;
// Idle connections kept: a run needs one per host, a redirect to storage one more.
constexpr long kKeptConnections = 8;

constexpr const char* kNotSentTwice = "server closed the connection before replying";

std::string proxyURL(const Proxy& proxy) { return "http://" + proxy.address(); }

// Names the option it sets in the failure, should libcurl refuse it.
#define SET_OPTION(option, value) set(option, #option, value)

// One transfer: its easy handle in the pool's multi handle, the reply's head and the body
// bytes, as the connection carries them, not yet read.
class Exchange : public RawBody {
 public:
  Exchange(std::shared_ptr<SystemHttp::Pool> pool, Clock& clock, const ExchangeLimits& limits)
      : pool_(std::move(pool)),
        curl_(pool_->curl),
        clock_(clock),
        limits_(limits),
        start_(clock.now()),
        lastProgress_(start_) {
    ++pool_->exchanges;
  }
  ~Exchange() override {
    --pool_->exchanges;
    if (easy_ != nullptr) {
      if (added_) {
        // The end of a reply that has already arrived is taken in, so that its connection
        // stays reusable; a transfer still unfinished then closes its connection.
        if (!finished_ && !paused_) (void)perform();
        curl_.multi_remove_handle(pool_->multi, easy_);
      }
      curl_.easy_cleanup(easy_);
    }
    curl_.slist_free_all(headerList_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  base::Error start(const HttpRequest& request, const std::optional<std::string>& caFile,
                    const std::optional<std::string>& caDir, const std::optional<Proxy>& proxy) {
    if (clock_.now() >= limits_.deadline) return timeoutError(clock_.now());
    easy_ = curl_.easy_init();
    if (easy_ == nullptr) return base::Error("cannot initialize libcurl");

    SET_OPTION(CURLOPT_PRIVATE, this);
    SET_OPTION(CURLOPT_SHARE, pool_->share);
    SET_OPTION(CURLOPT_OPENSOCKETFUNCTION, &SystemHttp::Pool::openSocket);
    SET_OPTION(CURLOPT_OPENSOCKETDATA, pool_.get());
    SET_OPTION(CURLOPT_CLOSESOCKETFUNCTION, &SystemHttp::Pool::closeSocket);
    SET_OPTION(CURLOPT_CLOSESOCKETDATA, pool_.get());
    SET_OPTION(CURLOPT_ERRORBUFFER, errorText_);
    SET_OPTION(CURLOPT_URL, request.url.c_str());
    SET_OPTION(CURLOPT_PROTOCOLS_STR, "http,https");
    SET_OPTION(CURLOPT_FOLLOWLOCATION, 0L);
    SET_OPTION(CURLOPT_NOSIGNAL, 1L);
    SET_OPTION(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // gzip is offered, and decoded by attachBody: libcurl's own decoding takes a compressed
    // stream that a closed connection cut short for a whole one.
    SET_OPTION(CURLOPT_ACCEPT_ENCODING, "gzip");
    SET_OPTION(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // An option, not a request header: libcurl sends it in a proxy's CONNECT too (and copies
    // the text).
    SET_OPTION(CURLOPT_USERAGENT, userAgent().c_str());
    SET_OPTION(CURLOPT_SSL_VERIFYPEER, 1L);
    SET_OPTION(CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile && !caFile->empty()) SET_OPTION(CURLOPT_CAINFO, caFile->c_str());
    if (caDir && !caDir->empty()) SET_OPTION(CURLOPT_CAPATH, caDir->c_str());
    SET_OPTION(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    SET_OPTION(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    // The time limits are kept by step(), which knows when bytes last moved.
    SET_OPTION(CURLOPT_PREREQFUNCTION, &Exchange::onPrerequest);
    SET_OPTION(CURLOPT_PREREQDATA, this);
    get_ = request.method == "GET";

    // The proxy is chosen by proxyFor alone: an empty proxy and an empty no-proxy list keep
    // libcurl from reading the environment itself.
    if (proxy) {
      proxyURL_ = proxyURL(*proxy);
      SET_OPTION(CURLOPT_PROXY, proxyURL_.c_str());
      SET_OPTION(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      if (!proxy->user.empty()) {
        SET_OPTION(CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        SET_OPTION(CURLOPT_PROXYPASSWORD, proxy->password.c_str());
      }
    } else {
      SET_OPTION(CURLOPT_PROXY, "");
    }
    SET_OPTION(CURLOPT_NOPROXY, "");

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
    source_ = request.bodySource;
    if (source_ != nullptr) size = static_cast<curl_off_t>(source_->size());
    bodySize_ = size;
    const bool hasBody = request.body || source_ != nullptr;
    if (request.method == "POST") {
      // Without it, libcurl labels every POST as a form.
      if (!hasContentType) headerList_ = curl_.slist_append(headerList_, "Content-Type:");
      SET_OPTION(CURLOPT_POST, 1L);
    } else if (request.method == "GET" && !hasBody) {
      SET_OPTION(CURLOPT_HTTPGET, 1L);
    } else {
      SET_OPTION(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (hasBody || request.method == "POST") {
      SET_OPTION(CURLOPT_POSTFIELDSIZE_LARGE, size);
      if (source_ != nullptr) {
        // Without POSTFIELDS, libcurl pulls the body through the read callback.
        SET_OPTION(CURLOPT_READFUNCTION, &Exchange::onRead);
        SET_OPTION(CURLOPT_READDATA, this);
        SET_OPTION(CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
        SET_OPTION(CURLOPT_SEEKDATA, this);
      } else {
        SET_OPTION(CURLOPT_POSTFIELDS, data);
      }
    }
    SET_OPTION(CURLOPT_HTTPHEADER, headerList_);
    SET_OPTION(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    SET_OPTION(CURLOPT_HEADERDATA, this);
    SET_OPTION(CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    SET_OPTION(CURLOPT_WRITEDATA, this);
    // A refused option leaves the request unlike the one asked for: nothing is sent.
    if (optionRefused_) return optionRefused_;

    CURLMcode mc = curl_.multi_add_handle(pool_->multi, easy_);
    if (mc != CURLM_OK) return base::Error(curl_.multi_strerror(mc));
    added_ = true;
    return {};
  }

  // Runs the transfer until the reply's head is complete.
  base::Error awaitHead() {
    base::Error err;
    while (!headDone_ && !finished_ && !err) err = step();
    if (!err && !headDone_) err = failure();
    return err;
  }

  // Whether the whole request, headers and body, went out on this transfer.
  bool sentInFull() const {
    if (sourceError_) return false;
    curl_off_t uploaded = 0;
    long headerBytes = 0;
    if (curl_.easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK ||
        curl_.easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &headerBytes) != CURLE_OK) {
      return false;
    }
    return headerBytes > 0 && uploaded >= bodySize_;
  }

  int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }

  // The status of the proxy's reply to the request for a tunnel; 0 when none was asked for.
  long tunnelStatus() const {
    long code = 0;
    if (curl_.easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK) return 0;
    return code;
  }

  // Waits for the first bytes, then also takes what more is ready at once, up to n. The
  // network's bytes go straight into buf; only what does not fit is held for the next read.
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    // The time the reader spent elsewhere is no wait of the network's.
    lastProgress_ = std::max(lastProgress_, clock_.now());
    target_ = buf;
    room_ = n;
    filled_ = 0;
    base::Error err = fill();
    std::size_t got = filled_;
    target_ = nullptr;
    room_ = 0;
    if (got > 0) {
      // A failure after some bytes shows at the next read.
      if (err) late_ = err;
      return got;
    }
    if (err) return err;
    if (late_) return late_;
    if (finished_ && result_ != CURLE_OK) return failure();
    return std::size_t{0};
  }

 private:
  // Sets one option of the transfer; the first that libcurl refuses is kept, by name.
  template <class T>
  void set(CURLoption option, const char* name, T value) {
    CURLcode rc = curl_.easy_setopt(easy_, option, value);
    if (rc != CURLE_OK && !optionRefused_) {
      optionRefused_ = base::Error(std::string("libcurl refused option ") + name + ": " +
                                   curl_.easy_strerror(rc));
    }
  }

  std::size_t held() const { return buffer_.size() - head_; }

  // Copies held bytes into the reader's buffer.
  void takeHeld() {
    std::size_t take = std::min(room_, held());
    if (take == 0) return;
    std::memcpy(target_ + filled_, buffer_.data() + head_, take);
    head_ += take;
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    }
    filled_ += take;
    room_ -= take;
  }

  // Fills the reader's buffer: waits for the first bytes, then takes what more is ready.
  base::Error fill() {
    for (;;) {
      if (held() > 0) takeHeld();
      if (room_ == 0 || finished_ || late_) return {};
      if (paused_) {
        paused_ = false;
        // Unpausing may hand over the held-back data at once, through onBody.
        CURLcode rc = curl_.easy_pause(easy_, CURLPAUSE_CONT);
        if (rc != CURLE_OK) return base::Error(curl_.easy_strerror(rc));
      } else if (filled_ > 0) {
        std::size_t before = filled_;
        if (base::Error err = perform()) return err;
        if (filled_ == before && held() == 0) return {};
      } else if (base::Error err = step()) {
        return err;
      }
    }
  }

  // Called before each attempt to send the request. libcurl sends a request again on a fresh
  // connection when a kept one died before any reply; only a GET may go out twice.
  static int onPrerequest(void* user, char*, char*, int, int) {
    auto* self = static_cast<Exchange*>(user);
    if (self->attempts_++ > 0 && !self->get_) {
      self->resendRefused_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // Hands libcurl the next piece of a body source. A failing source aborts the transfer, and
  // so does one that ends before its declared length: the server never sees the whole body.
  static std::size_t onRead(char* buf, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    base::Result<std::size_t> got = self->source_->read(buf, n);
    if (!got) {
      self->sourceError_ = got.error();
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0 && self->given_ < self->bodySize_) {
      self->sourceError_ = base::Error(kBodySourceShort);
      return CURL_READFUNC_ABORT;
    }
    self->given_ += static_cast<curl_off_t>(*got);
    return *got;
  }

  // libcurl asks to start the body again only when it must send the request once more.
  static int onSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(user);
    if (offset != 0 || origin != SEEK_SET || !self->source_->rewind()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->given_ = 0;
    return CURL_SEEKFUNC_OK;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    std::size_t len = size * count;
    if (self->headDone_) return len;  // trailers
    self->headerBytes_ += len;
    if (self->headerBytes_ > kMaxResponseHeaderBytes) {
      self->headerTooLarge_ = true;
      return 0;
    }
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
    if (len > self->room_ && self->held() >= kBufferedBytes) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t direct = std::min(len, self->room_);
    if (direct > 0) {
      std::memcpy(self->target_ + self->filled_, data, direct);
      self->filled_ += direct;
      self->room_ -= direct;
    }
    if (direct < len) {
      std::size_t rest = len - direct;
      // Read bytes make room before the buffer grows past its one size.
      if (self->buffer_.capacity() < kBufferCapacity) self->buffer_.reserve(kBufferCapacity);
      if (self->head_ > 0 && self->buffer_.size() + rest > self->buffer_.capacity()) {
        self->buffer_.erase(0, self->head_);
        self->head_ = 0;
      }
      self->buffer_.append(data + direct, rest);
    }
    self->received_ += static_cast<long long>(len);
    return len;
  }

  // One round of network work: transfers what is ready, else waits for the socket, never past
  // the limits.
  base::Error step() {
    auto now = clock_.now();
    if (base::Error err = interrupted(now)) return err;
    noteProgress(now);
    if (now >= limit()) return timeoutError(now);
    if (base::Error err = perform()) return err;
    if (finished_ || paused_ || held() > 0 || filled_ > 0) return {};
    Clock::time_point until = limit();
    if (graceUntil_) until = std::min(until, *graceUntil_);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    wait = std::clamp<long long>(wait, 1, 1000);
    // An interruption wakes the wait through its descriptor; while the reply is awaited after
    // one, the descriptor stays readable and is left out.
    curl_waitfd wake{graceUntil_ ? -1 : interruptDescriptor(), CURL_WAIT_POLLIN, 0};
    unsigned int extra = wake.fd >= 0 ? 1 : 0;
    CURLMcode mc = curl_.multi_poll(pool_->multi, extra ? &wake : nullptr, extra,
                                    static_cast<int>(wait), nullptr);
    if (mc != CURLM_OK) return base::Error(curl_.multi_strerror(mc));
    return {};
  }

  // kInterrupted once the run was asked to stop: at once, or for a request other than a GET
  // that went out in full, when its reply has not come within kReplyGraceAfterInterruption.
  base::Error interrupted(Clock::time_point now) {
    if (interruption() == 0) return {};
    if (!graceUntil_) {
      if (get_ || !sentInFull()) return base::Error(kInterrupted);
      graceUntil_ = now + kReplyGraceAfterInterruption;
    }
    if (now >= *graceUntil_) return base::Error(kInterrupted);
    return {};
  }

  // Takes the bytes that moved either way since the last look as progress: body bytes
  // received, request bytes handed to the connection, and those the connection's send queue
  // passed on since. The queue counts: on a slow link it holds megabytes that leave it long
  // after libcurl wrote the last of them.
  void noteProgress(Clock::time_point now) {
    curl_off_t uploaded = 0;
    if (curl_.easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK) uploaded = 0;
    long long queued = pool_->queuedOut();
    if (received_ != movedIn_ || uploaded != movedOut_ || queued != queued_) {
      movedIn_ = received_;
      movedOut_ = uploaded;
      queued_ = queued;
      lastProgress_ = now;
    }
  }

  // When the exchange runs out of time: the wait limit after the last progress, or the
  // deadline.
  Clock::time_point limit() const {
    if (limits_.deadline - lastProgress_ <= limits_.wait) return limits_.deadline;
    return lastProgress_ + limits_.wait;
  }

  // Transfers what is ready without waiting, for every transfer of the pool, and notes the
  // end of each transfer in its own exchange.
  base::Error perform() {
    int running = 0;
    CURLMcode mc = curl_.multi_perform(pool_->multi, &running);
    if (mc != CURLM_OK) return base::Error(curl_.multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_.multi_info_read(pool_->multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_.easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner == nullptr) continue;
      auto* done = reinterpret_cast<Exchange*>(owner);
      done->finished_ = true;
      done->result_ = msg->data.result;
    }
    return {};
  }

  base::Error failure() const {
    if (sourceError_) return sourceError_;
    if (resendRefused_) return base::Error(kNotSentTwice);
    // libcurl itself gives up on one header line longer than 100 KiB, as out of memory.
    if (headerTooLarge_ || (!headDone_ && result_ == CURLE_OUT_OF_MEMORY)) {
      return base::Error(kHeaderTooLarge);
    }
    if (errorText_[0] != '\0') return base::Error(errorText_);
    return base::Error(curl_.easy_strerror(result_ != CURLE_OK ? result_ : CURLE_GOT_NOTHING));
  }

  base::Error timeoutError(Clock::time_point now) const {
    return timedOut(now - start_, received_);
  }

  std::shared_ptr<SystemHttp::Pool> pool_;
  const CurlAPI& curl_;
  Clock& clock_;
  ExchangeLimits limits_;
  Clock::time_point start_;
  Clock::time_point lastProgress_;  // when bytes last moved, or the reader asked for more
  // What had moved when last looked at: body bytes received, request bytes handed over, and
  // the bytes in the connection's send queue.
  long long movedIn_ = 0;
  curl_off_t movedOut_ = 0;
  long long queued_ = 0;
  std::optional<Clock::time_point> graceUntil_;  // the end of the wait for a reply after an
                                                 // interruption
  CURL* easy_ = nullptr;
  bool added_ = false;
  curl_slist* headerList_ = nullptr;
  std::string proxyURL_;
  char errorText_[CURL_ERROR_SIZE] = {};
  base::Error optionRefused_;

  curl_off_t bodySize_ = 0;
  BodySource* source_ = nullptr;
  curl_off_t given_ = 0;  // bytes of the source handed to libcurl
  base::Error sourceError_;
  int attempts_ = 0;
  bool get_ = false;  // only a GET may go out twice
  bool resendRefused_ = false;
  std::size_t headerBytes_ = 0;
  bool headerTooLarge_ = false;
  int status_ = 0;
  Headers headers_;
  bool headDone_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::string buffer_;
  std::size_t head_ = 0;
  long long received_ = 0;
  // The reader's buffer while a read is under way: where the next bytes go, the room left
  // and the bytes put there so far.
  char* target_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
  base::Error late_;
};

#undef SET_OPTION

}  // namespace

SystemHttp::SystemHttp(Env& env, Clock& clock) : env_(env), clock_(clock) {}

SystemHttp::SystemHttp(Env& env, Clock& clock, const CurlAPI& curl)
    : env_(env), clock_(clock), curl_(&curl) {}

SystemHttp::~SystemHttp() = default;

base::Result<HttpResponse> SystemHttp::send(const HttpRequest& request,
                                            const ExchangeLimits& limits) {
  base::Result<const CurlAPI*> curl = curl_ != nullptr ? curl_ : curlAPI();
  if (!curl) return curl.error();
  if (!pool_) {
    auto pool = std::make_shared<Pool>(**curl);
    pool->multi = pool->curl.multi_init();
    pool->share = pool->curl.share_init();
    if (pool->multi == nullptr || pool->share == nullptr) {
      return base::Error("cannot initialize libcurl");
    }
    if (CURLMcode mc = pool->curl.multi_setopt(pool->multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
        mc != CURLM_OK) {
      return base::Error(std::string("libcurl refused option CURLMOPT_MAXCONNECTS: ") +
                         pool->curl.multi_strerror(mc));
    }
    if (CURLSHcode sc =
            pool->curl.share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        sc != CURLSHE_OK) {
      return base::Error(std::string("libcurl refused option CURLSHOPT_SHARE: ") +
                         pool->curl.share_strerror(sc));
    }
    pool_ = std::move(pool);
  }

  std::optional<Proxy> proxy;
  // A URL this parser refuses is left to libcurl to refuse.
  if (base::Result<base::URL> url = base::parseURL(request.url)) {
    base::Result<std::optional<Proxy>> chosen = proxyFor(*url, env_);
    if (!chosen) return chosen.error();
    proxy = *chosen;
  }

  pool_->dropClosedConnections();
  auto exchange = std::make_unique<Exchange>(pool_, clock_, limits);
  if (base::Error err =
          exchange->start(request, env_.get("SSL_CERT_FILE"), env_.get("SSL_CERT_DIR"), proxy)) {
    return err;
  }
  // A proxy that wants a sign-in refuses the tunnel with 407, or answers a plain-HTTP request
  // with it: the proxy's failure, not the server's reply.
  if (base::Error err = exchange->awaitHead()) {
    if (request.sent != nullptr) *request.sent = exchange->sentInFull();
    if (proxy && exchange->tunnelStatus() == 407) {
      return proxyAuthenticationRequired(proxy->address());
    }
    return err;
  }
  if (proxy && exchange->status() == 407 &&
      (exchange->tunnelStatus() == 0 || exchange->tunnelStatus() == 407)) {
    return proxyAuthenticationRequired(proxy->address());
  }
  HttpResponse response;
  response.status = exchange->status();
  response.headers = exchange->takeHeaders();
  if (base::Error err = attachBody(response, std::move(exchange), pool_->curl.zlib)) return err;
  return response;
}

}  // namespace platform
