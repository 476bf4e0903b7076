#include <windows.h>
// winhttp.h needs the definitions of windows.h first.
#include <winhttp.h>

#include <memory>
#include <stdexcept>

#include "base/strings.h"
#include "base/url.h"
#include "platform/win_text.h"
#include "support/launcher_win.h"
#include "support/sandbox.h"

namespace testsupport {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

constexpr int kTimeoutMs = 30000;

// Reads the calling thread's last error, so call it straight after the WinHTTP call that failed.
// In a throw it runs before unwinding closes the handles.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": WinHTTP error " + std::to_string(GetLastError()));
}

}  // namespace

SandboxReply exchangeWin(const std::string& method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body) {
  base::Result<base::URL> parsed = base::parseURL(url);
  if (!parsed) throw std::runtime_error("bad URL " + url);
  bool secure = base::equalFold(parsed->scheme, "https");
  int port = parsed->port.empty() ? (secure ? 443 : 80) : std::stoi(parsed->port);
  std::string target = parsed->rawPath.empty() ? "/" : parsed->rawPath;
  // Testing hasQuery keeps the question mark even when the query is empty. With no path and the
  // query x=1, the target becomes /?x=1.
  if (parsed->hasQuery) target += "?" + parsed->query;
  std::string what = method + " " + url;

  // The handles are declared parent first, so they close in reverse: request, connection, session.
  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) throw failure(what);
  WinHttpSetTimeouts(session.get(), kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs);
  Handle connect(WinHttpConnect(session.get(), platform::widen(parsed->hostname()).c_str(),
                                static_cast<INTERNET_PORT>(port), 0));
  if (!connect) throw failure(what);
  // The escape flags make WinHTTP send path and query as written, so a test's own percent-encoding
  // reaches the server unchanged.
  Handle request(WinHttpOpenRequest(
      connect.get(), platform::widen(method).c_str(), platform::widen(target).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!request) throw failure(what);
  // A 3xx reply is handed back as it is instead of being followed.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  if (secure) {
    DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);
  }
  std::wstring block;
  for (const std::string& header : headers) block += platform::widen(header) + L"\r\n";
  if (!block.empty() &&
      !WinHttpAddRequestHeaders(request.get(), block.c_str(), static_cast<DWORD>(-1L),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    throw failure(what);
  }
  void* data = body.empty() ? nullptr : const_cast<char*>(body.data());
  DWORD size = static_cast<DWORD>(body.size());
  // The size appears twice, as the bytes sent now and as the total, because the whole body goes
  // with this one call.
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    throw failure(what);
  }

  SandboxReply reply;
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX);
  reply.status = static_cast<long>(status);
  DWORD rawSize = 0;
  // Without a buffer this call only stores the needed size, in bytes. The second call replaces it
  // with the length without the terminator, which is what the resize below cuts to.
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &rawSize, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                          WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &rawSize,
                          WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(rawSize / sizeof(wchar_t));
    std::string text = platform::narrow(raw);
    // Starting at the first newline skips the status line. A following line "Content-Type:
    // text/plain" is then stored as content-type with the value text/plain, its carriage return
    // trimmed.
    std::size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
      std::size_t end = text.find('\n', start + 1);
      std::string line =
          text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      // Moves on before the colon test, so that the continue for the closing blank line cannot
      // loop forever.
      start = end;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\r") + 1);
      // Names are lowercased, so look them up that way; a repeated name keeps its last value.
      reply.headers[base::toLowerASCII(line.substr(0, colon))] = value;
    }
  }
  for (;;) {
    char buf[16384];
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buf, sizeof buf, &got)) throw failure(what);
    if (got == 0) break;
    reply.body.append(buf, got);
  }
  return reply;
}

nlohmann::json callLauncher(const std::string& method, const std::string& path,
                            const std::string& body) {
  char launcher[1024];
  DWORD len = GetEnvironmentVariableA("TAGMEND_TEST_LAUNCHER", launcher, sizeof launcher);
  // The call returns 0 for an unset variable and the size needed, not the length, when the buffer
  // is too small.
  if (len == 0 || len >= sizeof launcher) {
    throw std::runtime_error(
        "TAGMEND_TEST_LAUNCHER is not set; scripts/test-windows.sh starts the sandbox launcher");
  }
  SandboxReply reply = exchangeWin(method, std::string(launcher, len) + path,
                                   {"Content-Type: application/json"}, body);
  if (reply.status != 200) {
    throw std::runtime_error("sandbox launcher answered " + std::to_string(reply.status) + ": " +
                             reply.body);
  }
  // An empty answer becomes a null value, since parsing an empty string would throw.
  return reply.body.empty() ? nlohmann::json() : nlohmann::json::parse(reply.body);
}

// The arguments travel as a JSON array, such as ["--job-ms","0"]. A field missing from the answer
// makes at() throw, and the destructor then does not run.
Sandbox::Sandbox(std::vector<std::string> args) {
  nlohmann::json started = callLauncher("POST", "/sandboxes", nlohmann::json(args).dump());
  pid_ = started.at("id").get<int>();
  url_ = started.at("url").get<std::string>();
  apiKey_ = started.at("api_key").get<std::string>();
}

Sandbox::~Sandbox() {
  // An exception leaving a destructor would end the whole test process.
  try {
    callLauncher("DELETE", "/sandboxes/" + std::to_string(pid_));
  } catch (const std::exception&) {
    // The launcher stops what is left when it ends.
  }
}

SandboxReply Sandbox::send(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers, const std::string& body) const {
  return exchangeWin(method, url_ + target, headers, body);
}

std::string Sandbox::control(const std::string& method, const std::string& path,
                             const std::string& body) const {
  SandboxReply reply = send(method, path, {"Content-Type: application/json"}, body);
  if (reply.status != 200) {
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(reply.status) +
                             ": " + reply.body);
  }
  return reply.body;
}

nlohmann::json Sandbox::requests() const {
  return nlohmann::json::parse(control("GET", "/_sandbox/requests", ""));
}

void Sandbox::clearRequests() const { control("DELETE", "/_sandbox/requests", ""); }

void Sandbox::script(const nlohmann::json& reply) const {
  control("POST", "/_sandbox/script", reply.dump());
}

void Sandbox::reset() const { control("POST", "/_sandbox/reset", ""); }

nlohmann::json Sandbox::connections() const {
  return nlohmann::json::parse(control("GET", "/_sandbox/connections", ""));
}

}  // namespace testsupport
