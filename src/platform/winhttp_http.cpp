#include <winsock2.h>
// winsock2.h comes first: windows.h would otherwise bring in the older winsock.h.
#include <windows.h>
#include <ws2tcpip.h>

#include "platform/system_http.h"
// winhttp.h and iphlpapi.h need the definitions of windows.h first.
#include <iphlpapi.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "platform/interrupt.h"
#include "platform/proxy_env.h"
#include "platform/reply_body.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Body bytes taken from the network at a time.
constexpr std::size_t kRawBuffer = 64 * 1024;
// Bytes of a body source written at a time.
constexpr std::size_t kWritePiece = 256 * 1024;

// The failure of a chunked body whose connection closed before its last chunk; libcurl's
// words for the same.
constexpr const char* kChunkedBodyCut = "transfer closed with outstanding read data remaining";

// zlib, linked into the program.
const Inflate kZlib{&inflateInit2_, &inflate, &inflateEnd};

// Header names and values are bytes: each byte becomes the UTF-16 unit of the same value,
// which WinHTTP sends as that byte again.
std::wstring latin1(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What went wrong in reaching a proxy, in the words of the libcurl build; empty for a failure
// that is not about the proxy.
std::string describeProxyFailure(DWORD code, const std::string& proxy, Duration elapsed) {
  // "host:port", "[v6]:port", or an entry of the system's settings without port, which
  // WinHTTP takes as port 80.
  std::string host = proxy, port = "80";
  std::size_t close = proxy.rfind(']');
  std::size_t colon = proxy.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close) &&
      (close != std::string::npos || proxy.find(':') == colon)) {
    host = proxy.substr(0, colon);
    port = proxy.substr(colon + 1);
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve proxy: " + host;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Failed to connect to " + host + " port " + port + " after " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) +
             " ms: Couldn't connect to server";
    default:
      return {};
  }
}

// What went wrong in a WinHTTP call, in words of its own: WinHTTP's message table is not
// available everywhere.
std::string describe(DWORD code, DWORD tlsFlags, const std::string& host, int port) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "could not resolve host " + host;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "failed to connect to " + host + " port " + std::to_string(port) +
             ": connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection to " + host + " was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid response from " + host;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "operation cancelled";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "malformed URL";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "TLS certificate of " + host + " is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "TLS certificate does not match host name " + host;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "TLS certificate of " + host + " has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "TLS certificate of " + host + " has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "TLS certificate of " + host + " is invalid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS handshake with " + host + " failed";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return kHeaderTooLarge;
    case ERROR_WINHTTP_SECURE_FAILURE:
      if (tlsFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
        return describe(ERROR_WINHTTP_SECURE_INVALID_CA, 0, host, port);
      if (tlsFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        return describe(ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, host, port);
      if (tlsFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        return describe(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, host, port);
      if (tlsFlags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
        return describe(ERROR_WINHTTP_SECURE_CERT_REVOKED, 0, host, port);
      if (tlsFlags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
        return describe(ERROR_WINHTTP_SECURE_INVALID_CERT, 0, host, port);
      return "TLS connection to " + host + " failed: the certificate was not accepted";
    default:
      return windowsErrorText(code, L"winhttp.dll", "WinHTTP error " + std::to_string(code));
  }
}

// A session that sends the program's User-Agent (in a proxy's CONNECT too) and speaks TLS 1.2
// or 1.3 only, so that no older system falls back to TLS 1.0 or 1.1; null with the error in
// GetLastError.
Handle openSession(DWORD access, const wchar_t* proxy, const wchar_t* bypass) {
  Handle session(WinHttpOpen(widen(userAgent()).c_str(), access, proxy, bypass, 0));
  if (!session) return session;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    // Windows before 10 version 1903 (and 8.1, 7) refuses the TLS 1.3 flag.
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      DWORD code = GetLastError();
      session.reset();
      SetLastError(code);
    }
  }
  return session;
}

// What the status callback tells an exchange.
struct Signals {
  DWORD tlsFlags = 0;   // why the server's certificate was refused
  bool closed = false;  // the connection was closed since the reply's head arrived
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD size) {
  if (context == 0) return;
  auto* signals = reinterpret_cast<Signals*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info != nullptr &&
      size >= sizeof(DWORD)) {
    signals->tlsFlags |= *static_cast<DWORD*>(info);
  } else if (status == WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION ||
             status == WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED) {
    signals->closed = true;
  }
}

// Whether the system still lists the TCP connection between the two addresses as
// established: false once the peer closed its side (or the connection is gone), nullopt when
// the system's table of connections cannot be read.
std::optional<bool> stillEstablished(const SOCKADDR_STORAGE& local,
                                     const SOCKADDR_STORAGE& remote) {
  ULONG family = local.ss_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  std::vector<char> table;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table grows between two calls on a busy machine: room is made for more rows than it
  // asked for, and it is asked again, as it is after any other failure.
  for (int attempt = 0; attempt < 8 && rc != NO_ERROR; ++attempt) {
    if (attempt > 0) size += size / 2 + 64 * sizeof(MIB_TCP6ROW_OWNER_PID);
    table.resize(size);
    DWORD room = size;
    rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &room, FALSE, family,
                             TCP_TABLE_OWNER_PID_ALL, 0);
    size = std::max(size, room);
  }
  if (rc != NO_ERROR || table.size() < sizeof(DWORD)) return std::nullopt;
  if (family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (row.dwLocalAddr == l.sin_addr.s_addr && row.dwRemoteAddr == r.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == l.sin_port &&
          static_cast<u_short>(row.dwRemotePort) == r.sin_port) {
        return row.dwState == MIB_TCP_STATE_ESTAB;
      }
    }
    return false;
  }
  const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
  const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
    if (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
        std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
        static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
        static_cast<u_short>(row.dwRemotePort) == r.sin6_port) {
      return row.dwState == MIB_TCP_STATE_ESTAB;
    }
  }
  return false;
}

// Frees what WinHTTP allocated for the caller with GlobalAlloc.
struct GlobalText {
  explicit GlobalText(wchar_t* text) : text(text) {}
  ~GlobalText() {
    if (text != nullptr) GlobalFree(text);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  std::string narrowed() const { return text != nullptr ? narrow(text) : std::string(); }
  wchar_t* text;
};

// The proxy an exchange goes through.
struct Via {
  std::string address;  // "host:port" as named; empty when the exchange goes direct
  std::string bypass;   // the system's list of hosts that go direct, in WinHTTP's form
  std::string user;     // the credentials of a proxy URL
  std::string password;
};

// The proxy of the system's settings for requests to `origin` ("scheme://host:port/"): as the
// user's Windows settings give it, the automatic configuration first (WPAD detection and the
// configuration script's address, through WinHttpGetProxyForUrl), then the proxy entered by
// hand; when they name none, the machine's WinHTTP proxy ("netsh winhttp set proxy"), which
// services and scheduled tasks rely on. `session` is a session without proxy, which the lookup
// uses to fetch the script.
// Looked up here rather than left to a session of WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows
// 8.1 and later), which never says which proxy it chose: the proxy's address names it in its
// refusal, and NO_PROXY is applied before the system is asked.
Via systemProxy(HINTERNET session, const std::wstring& origin, bool secure) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings = {};
  bool known = WinHttpGetIEProxyConfigForCurrentUser(&settings);
  GlobalText autoConfigURL(known ? settings.lpszAutoConfigUrl : nullptr);
  GlobalText manual(known ? settings.lpszProxy : nullptr);
  GlobalText manualBypass(known ? settings.lpszProxyBypass : nullptr);
  // Without settings of the user's (a service account), detection is what Windows does too.
  bool detect = !known || settings.fAutoDetect;

  Via via;
  const char* scheme = secure ? "https" : "http";
  if (detect || autoConfigURL.text != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (detect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (autoConfigURL.text != nullptr) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = autoConfigURL.text;
    }
    // A server that asks for a sign-in to hand out the script gets the user's.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found = {};
    if (WinHttpGetProxyForUrl(session, origin.c_str(), &options, &found)) {
      GlobalText list(found.lpszProxy), bypass(found.lpszProxyBypass);
      if (found.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        via.address = systemProxyEntry(list.narrowed(), scheme);
        via.bypass = bypass.narrowed();
      }
      return via;
    }
  }
  via.address = systemProxyEntry(manual.narrowed(), scheme);
  if (!via.address.empty()) {
    via.bypass = manualBypass.narrowed();
    return via;
  }
  WINHTTP_PROXY_INFO machine = {};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    GlobalText list(machine.lpszProxy), bypass(machine.lpszProxyBypass);
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      via.address = systemProxyEntry(list.narrowed(), scheme);
      if (!via.address.empty()) via.bypass = bypass.narrowed();
    }
  }
  return via;
}

}  // namespace

// The handles kept for the whole run. WinHTTP keeps its connections in the session, per host,
// and takes the proxy from the session too: one session per proxy (in practice one), and one
// connection handle per host and port of each.
struct SystemHttp::Pool {
  // The session for the proxy and its bypass list, made on first use; null with the error in
  // GetLastError.
  HINTERNET session(const std::string& proxy, const std::string& bypass) {
    std::string key = proxy.empty() ? std::string() : proxy + " " + bypass;
    auto session = sessions.find(key);
    if (session == sessions.end()) {
      Handle opened(
          proxy.empty()
              ? openSession(WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS)
              : openSession(WINHTTP_ACCESS_TYPE_NAMED_PROXY, widen(proxy).c_str(),
                            bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : widen(bypass).c_str()));
      if (!opened) return nullptr;
      session = sessions.emplace(key, std::move(opened)).first;
    }
    return session->second.get();
  }

  // The connection handle for host and port, through the proxy when there is one, made on
  // first use; null with the error in GetLastError.
  HINTERNET connection(const Via& via, const std::string& host, int port) {
    HINTERNET session = this->session(via.address, via.bypass);
    if (session == nullptr) return nullptr;
    std::string key = via.address.empty() ? std::string() : via.address + " " + via.bypass;
    auto target = std::make_tuple(key, host, port);
    auto connection = connections.find(target);
    if (connection == connections.end()) {
      Handle connected(
          WinHttpConnect(session, widen(host).c_str(), static_cast<INTERNET_PORT>(port), 0));
      if (!connected) return nullptr;
      connection = connections.emplace(target, std::move(connected)).first;
    }
    return connection->second.get();
  }

  // The proxy of the system's settings for an origin, looked up once a run: the automatic
  // configuration may take seconds to find.
  Via systemProxyFor(const std::string& origin, bool secure) {
    auto known = systemProxies.find(origin);
    if (known != systemProxies.end()) return known->second;
    Via via;
    if (HINTERNET direct = session({}, {})) via = systemProxy(direct, widen(origin), secure);
    systemProxies.emplace(origin, via);
    return via;
  }

  std::map<std::string, Via> systemProxies;  // by origin
  // Declared in this order so that the connection handles close before their sessions.
  std::map<std::string, Handle> sessions;  // by proxy and bypass list, "" for none
  std::map<std::tuple<std::string, std::string, int>, Handle> connections;
};

namespace {

// Closes a request handle once kReplyGraceAfterInterruption has passed since the first
// interruption, unless released before: the wait for the reply to a request the server may have
// acted on, which the interruption would otherwise end at once. A thread of its own watches,
// since the waiting call blocks the exchange's.
class CloseAfterGrace {
 public:
  explicit CloseAfterGrace(HINTERNET request) : request_(request), watcher_([this] { watch(); }) {}
  ~CloseAfterGrace() { (void)release(); }
  CloseAfterGrace(const CloseAfterGrace&) = delete;
  CloseAfterGrace& operator=(const CloseAfterGrace&) = delete;

  // Ends the watch; false when the handle was closed here.
  bool release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return !closed_;
  }

 private:
  // How often the interruption is looked for; it sets no event this thread could wait on.
  static constexpr std::chrono::milliseconds kLook{50};

  void watch() {
    using SteadyClock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    std::optional<SteadyClock::time_point> end;
    while (!released_) {
      auto now = SteadyClock::now();
      if (!end && interruption() != 0) {
        end = now + std::chrono::duration_cast<SteadyClock::duration>(kReplyGraceAfterInterruption);
      }
      if (end && now >= *end) {
        WinHttpCloseHandle(request_);
        closed_ = true;
        return;
      }
      changed_.wait_until(lock, end ? *end : now + kLook);
    }
  }

  HINTERNET request_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool closed_ = false;
  std::thread watcher_;  // last: it starts once the rest is ready
};

// One exchange: its request handle, its limits, and the body bytes as they come.
class Exchange : public RawBody {
 public:
  Exchange(std::shared_ptr<SystemHttp::Pool> pool, Clock& clock, const ExchangeLimits& limits,
           std::string host, int port)
      : pool_(std::move(pool)),
        clock_(clock),
        limits_(limits),
        start_(clock.now()),
        lastProgress_(start_),
        host_(std::move(host)),
        port_(port) {}
  ~Exchange() override {
    // A request the interruption closed is no longer this exchange's to close.
    if (grace_ && !grace_->release()) (void)request_.release();
    if (guard_ && !guard_->release()) (void)request_.release();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  base::Error open(const std::wstring& target, const std::wstring& verb, bool secure,
                   const Via& via) {
    via_ = via;
    get_ = verb == L"GET";
    HINTERNET connection = pool_->connection(via, host_, port_);
    if (connection == nullptr) return failure();
    // The target is already escaped; WinHTTP sends it as it is.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (secure) flags |= WINHTTP_FLAG_SECURE;
    request_.reset(WinHttpOpenRequest(connection, verb.c_str(), target.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request_) return failure();
    guard_.emplace(request_.get());

    // Redirects are answered by the caller, which decides whether to follow them.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    DWORD headerLimit = static_cast<DWORD>(kMaxResponseHeaderBytes);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit,
                     sizeof headerLimit);

    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&signals_);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(
        request_.get(), &onStatus,
        WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_CLOSE_CONNECTION, 0);

    return {};
  }

  base::Error addHeaders(const std::wstring& block) {
    if (block.empty()) return {};
    if (!WinHttpAddRequestHeaders(request_.get(), block.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return failure();
    }
    return {};
  }

  // Sends the request and waits for the head of the final reply. A proxy that asks for a
  // sign-in gets the credentials of its URL, or, without them, the logged-on user's through
  // Negotiate or NTLM; one that still answers 407 fails the exchange as the proxy's refusal.
  // A body source is read again from its start when the request goes out a second time.
  base::Error exchange(std::optional<std::string_view> body, BodySource* source) {
    bool credentialsSent = false;
    for (bool first = true;; first = false) {
      if (base::Error err = limitWaits()) return err;
      if (source != nullptr) {
        if (!first && !source->rewind()) {
          return base::Error("the request body cannot be sent a second time");
        }
        if (base::Error err = sendFrom(*source)) return err;
      } else {
        void* data = body && !body->empty() ? const_cast<char*>(body->data()) : nullptr;
        DWORD size = body ? static_cast<DWORD>(body->size()) : 0;
        if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size,
                                0)) {
          return failure();
        }
      }
      sent_ = true;
      lastProgress_ = clock_.now();
      if (base::Error err = awaitReplyAfterInterruption()) return err;
      if (base::Error err = limitWaits()) return err;
      if (!WinHttpReceiveResponse(request_.get(), nullptr)) return failure();
      lastProgress_ = clock_.now();
      DWORD status = 0;
      DWORD statusSize = sizeof status;
      if (!WinHttpQueryHeaders(
              request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
              WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
        return failure();
      }
      status_ = static_cast<int>(status);
      if (status_ == 407 && !via_.address.empty()) {
        if (!credentialsSent && signIn()) {
          credentialsSent = true;
          continue;
        }
        // The proxy kept the request from the server.
        sent_ = false;
        return proxyAuthenticationRequired(via_.address);
      }
      return readHead();
    }
  }

  int status() const { return status_; }
  // Whether the whole request went out before the exchange failed.
  bool sentInFull() const { return sent_; }
  Headers takeHeaders() { return std::move(headers_); }
  // True when the exchange failed because the connection ended before any reply came.
  bool closedBeforeReply() const {
    return status_ == 0 && (lastError_ == ERROR_WINHTTP_CONNECTION_ERROR ||
                            lastError_ == ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  }

  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    // The time the reader spent elsewhere is no wait of the network's.
    lastProgress_ = std::max(lastProgress_, clock_.now());
    if (rawPos_ == rawEnd_) {
      base::Result<std::size_t> got = fillRaw();
      if (!got) return got.error();
      if (*got == 0) return std::size_t{0};
    }
    std::size_t take = std::min(n, rawEnd_ - rawPos_);
    std::memcpy(buf, raw_.data() + rawPos_, take);
    rawPos_ += take;
    return take;
  }

 private:
  // When the exchange runs out of time: the wait limit after the last progress, or the
  // deadline.
  Clock::time_point limit() const {
    if (limits_.deadline - lastProgress_ <= limits_.wait) return limits_.deadline;
    return lastProgress_ + limits_.wait;
  }

  // Once a request other than a GET went out in full, an interruption no longer closes it at
  // once: its reply is awaited for kReplyGraceAfterInterruption. Fails with kInterrupted when
  // the interruption closed the request already.
  base::Error awaitReplyAfterInterruption() {
    if (get_ || grace_) return {};
    if (guard_) {
      bool mine = guard_->release();
      guard_.reset();
      if (!mine) {
        (void)request_.release();
        return base::Error(kInterrupted);
      }
    }
    grace_.emplace(request_.get());
    return {};
  }

  // Bounds the next wait by the time left before the limits.
  base::Error limitWaits() {
    if (interruption() != 0 && !grace_) return base::Error(kInterrupted);
    auto now = clock_.now();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit() - now).count();
    if (left <= 0) return timeoutError(now);
    int ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    WinHttpSetTimeouts(request_.get(), ms, ms, ms, ms);
    DWORD value = static_cast<DWORD>(ms);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, sizeof value);
    return {};
  }

  // Sends the request with the source's length declared, then its body in pieces. A source
  // that fails leaves the body incomplete; the request handle then closes with its
  // connection.
  base::Error sendFrom(BodySource& source) {
    std::int64_t total = source.size();
    if (total < 0 || total > static_cast<std::int64_t>(MAXDWORD)) {
      return base::Error("request body too large");
    }
    if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(total), 0)) {
      return failure();
    }
    std::vector<char> piece(kWritePiece);
    std::int64_t written = 0;
    while (written < total) {
      base::Result<std::size_t> got = source.read(piece.data(), piece.size());
      if (!got) return got.error();
      if (*got == 0) return base::Error(kBodySourceShort);
      for (std::size_t done = 0; done < *got;) {
        if (base::Error err = limitWaits()) return err;
        DWORD put = 0;
        if (!WinHttpWriteData(request_.get(), piece.data() + done, static_cast<DWORD>(*got - done),
                              &put)) {
          return failure();
        }
        done += put;
        lastProgress_ = clock_.now();
      }
      written += static_cast<std::int64_t>(*got);
    }
    return {};
  }

  // Gives the proxy that answered 407 the credentials it can take: those of its URL (Basic
  // when it offers it), else the logged-on user's through Negotiate or NTLM. False when there
  // are none to give.
  bool signIn() {
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request_.get(), &supported, &first, &target)) return false;
    if (!via_.user.empty()) {
      DWORD scheme = supported & WINHTTP_AUTH_SCHEME_BASIC ? WINHTTP_AUTH_SCHEME_BASIC : first;
      return WinHttpSetCredentials(request_.get(), WINHTTP_AUTH_TARGET_PROXY, scheme,
                                   widen(via_.user).c_str(), widen(via_.password).c_str(), nullptr);
    }
    DWORD scheme = supported & WINHTTP_AUTH_SCHEME_NEGOTIATE ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                   : supported & WINHTTP_AUTH_SCHEME_NTLM    ? WINHTTP_AUTH_SCHEME_NTLM
                                                             : 0;
    if (scheme == 0) return false;
    // The logged-on user's credentials go only where they were asked for: this request, to
    // the proxy that challenged it. Every other request keeps the policy that never sends them.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    return WinHttpSetCredentials(request_.get(), WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr,
                                 nullptr, nullptr);
  }

  base::Error readHead() {
    // Only a close while the body is read counts against it.
    signals_.closed = false;
    connection_ = {};
    connection_.cbSize = sizeof connection_;
    DWORD infoSize = sizeof connection_;
    connectionKnown_ =
        WinHttpQueryOption(request_.get(), WINHTTP_OPTION_CONNECTION_INFO, &connection_, &infoSize);
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                        WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return failure();
    // Where WinHTTP itself does not bound the header block, it is refused here before it is
    // copied.
    if (size / sizeof(wchar_t) > kMaxResponseHeaderBytes) return base::Error(kHeaderTooLarge);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failure();
    }
    raw.resize(size / sizeof(wchar_t));
    std::string text = narrow(raw);
    std::string_view rest = text;
    bool statusLine = true;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (statusLine) {
        statusLine = false;
        continue;
      }
      if (line.empty()) break;
      addHeaderLine(headers_, line);
    }
    std::optional<std::int64_t> length;
    for (const auto& [name, value] : headers_) {
      if (base::equalFold(name, "Content-Length")) length = parseContentLength(value);
      if (base::equalFold(name, "Transfer-Encoding")) {
        chunked_ = base::toLowerASCII(value).find("chunked") != std::string::npos;
      }
      if (base::equalFold(name, "Connection")) {
        closeAnnounced_ = base::toLowerASCII(value).find("close") != std::string::npos;
      }
    }
    rawLength_ = length;
    return {};
  }

  // Refills the buffer of undecoded body bytes from the network; 0 at the end of the body.
  // Each wait ends at the deadline.
  base::Result<std::size_t> fillRaw() {
    rawPos_ = rawEnd_ = 0;
    if (bodyEnded_) return std::size_t{0};
    if (base::Error err = limitWaits()) return err;
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) return failure();
    if (available == 0) {
      bodyEnded_ = true;
      if (rawLength_ && received_ < *rawLength_) {
        return base::Error("transfer closed with " + std::to_string(*rawLength_ - received_) +
                           " bytes remaining to read");
      }
      // WinHTTP decodes the chunks itself, and some versions (Wine's) report the end of a
      // chunked body that the server cut off as its end. A chunked body ends with its last
      // chunk on a connection that stays open, unless the server said it would close it: one
      // whose connection WinHTTP saw close, or that the system lists as closed by the server
      // (the socket's TCP state), did not end. A server that closes a kept connection within
      // moments of a complete reply fails it too; the run can be repeated, and no cut body is
      // ever taken for a whole one.
      if (chunked_ && !closeAnnounced_) {
        if (signals_.closed ||
            (connectionKnown_ &&
             stillEstablished(connection_.LocalAddress, connection_.RemoteAddress) == false)) {
          return base::Error(kChunkedBodyCut);
        }
      }
      return std::size_t{0};
    }
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(raw_.size(), available));
    DWORD got = 0;
    if (!WinHttpReadData(request_.get(), raw_.data(), want, &got)) return failure();
    if (got > 0) lastProgress_ = clock_.now();
    received_ += got;
    rawEnd_ = got;
    return static_cast<std::size_t>(got);
  }

  base::Error failure() {
    DWORD code = GetLastError();
    lastError_ = code;
    if (interruption() != 0) return base::Error(kInterrupted);
    auto now = clock_.now();
    // Wine reports a timed-out wait as the socket's WSAETIMEDOUT.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || now >= limit()) {
      return timeoutError(now);
    }
    // Through a proxy, a name that does not resolve and a connection that cannot be made are
    // the proxy's.
    if (!via_.address.empty() && !systemBypassMatches(via_.bypass, host_)) {
      std::string proxyFailure = describeProxyFailure(code, via_.address, now - start_);
      if (!proxyFailure.empty()) return base::Error(proxyFailure);
    }
    return base::Error(describe(code, signals_.tlsFlags, host_, port_));
  }

  base::Error timeoutError(Clock::time_point now) const {
    return timedOut(now - start_, received_);
  }

  std::shared_ptr<SystemHttp::Pool> pool_;  // declared first: it outlives request_
  Clock& clock_;
  ExchangeLimits limits_;
  Clock::time_point start_;
  Clock::time_point lastProgress_;  // when bytes last moved, or the reader asked for more
  std::string host_;
  int port_;
  Via via_;
  Handle request_;
  std::optional<CloseOnInterrupt> guard_;
  std::optional<CloseAfterGrace> grace_;  // in the guard's place once the request went out
  bool get_ = false;
  bool sent_ = false;
  Signals signals_;
  DWORD lastError_ = 0;

  int status_ = 0;
  Headers headers_;
  std::optional<std::int64_t> rawLength_;
  long long received_ = 0;
  bool bodyEnded_ = false;
  bool chunked_ = false;
  bool closeAnnounced_ = false;
  WINHTTP_CONNECTION_INFO connection_ = {};
  bool connectionKnown_ = false;

  std::vector<char> raw_ = std::vector<char>(kRawBuffer);
  std::size_t rawPos_ = 0;
  std::size_t rawEnd_ = 0;
};

}  // namespace

SystemHttp::SystemHttp(Env& env, Clock& clock) : env_(env), clock_(clock) {}

SystemHttp::~SystemHttp() = default;

base::Result<HttpResponse> SystemHttp::send(const HttpRequest& request,
                                            const ExchangeLimits& limits) {
  base::Result<base::URL> url = base::parseURL(request.url);
  if (!url) return base::Error("malformed URL");
  bool secure = base::equalFold(url->scheme, "https");
  if (!secure && !base::equalFold(url->scheme, "http")) {
    return base::Error("unsupported protocol " + base::quoted(url->scheme));
  }
  if (url->hostname().empty()) return base::Error("malformed URL");
  int port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!url->port.empty()) {
    auto [end, ec] = std::from_chars(url->port.data(), url->port.data() + url->port.size(), port);
    if (ec != std::errc() || end != url->port.data() + url->port.size() || port < 1 ||
        port > 65535) {
      return base::Error("port number out of range");
    }
  }
  base::Result<ProxyRoute> route = proxyRoute(*url, env_);
  if (!route) return route.error();

  std::string target = url->rawPath.empty() ? "/" : url->rawPath;
  if (url->hasQuery) target += "?" + url->query;

  // A POST always declares its length, 0 for an empty body; the content is decoded by
  // attachBody.
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    headers += latin1(name) + L": " + latin1(value) + L"\r\n";
  }
  headers += L"Accept-Encoding: gzip\r\n";
  if (request.method == "POST" && request.bodySource == nullptr &&
      (!request.body || request.body->empty())) {
    headers += L"Content-Length: 0\r\n";
  }

  if (!pool_) pool_ = std::make_shared<Pool>();
  Via via;
  if (route->kind == ProxyRoute::Kind::kVariable) {
    via.address = route->proxy->address();
    via.user = route->proxy->user;
    via.password = route->proxy->password;
  } else if (route->kind == ProxyRoute::Kind::kSystem) {
    std::string origin =
        base::toLowerASCII(url->scheme) + "://" +
        (url->hostname().find(':') != std::string::npos ? "[" + url->hostname() + "]"
                                                        : url->hostname()) +
        ":" + std::to_string(port) + "/";
    via = pool_->systemProxyFor(origin, secure);
  }
  std::unique_ptr<Exchange> exchange;
  for (int attempt = 1;; ++attempt) {
    exchange = std::make_unique<Exchange>(pool_, clock_, limits, url->hostname(), port);
    if (base::Error err = exchange->open(latin1(target), latin1(request.method), secure, via)) {
      return err;
    }
    if (base::Error err = exchange->addHeaders(headers)) return err;
    base::Error err = exchange->exchange(request.body, request.bodySource);
    if (!err) break;
    if (request.sent != nullptr) *request.sent = exchange->sentInFull();
    // A kept connection that the server closed as the request went out ends without a
    // reply; a GET goes out once more, on a fresh connection, and nothing else does.
    if (attempt > 1 || request.method != "GET" || !exchange->closedBeforeReply()) return err;
  }

  HttpResponse response;
  response.status = exchange->status();
  response.headers = exchange->takeHeaders();
  if (base::Error err = attachBody(response, std::move(exchange), kZlib)) return err;
  return response;
}

}  // namespace platform
