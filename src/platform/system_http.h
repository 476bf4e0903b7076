#pragma once

#include <memory>

#include "platform/env.h"
#include "platform/http.h"

namespace platform {

#ifndef _WIN32
struct CurlAPI;
#endif

// The host system's HTTP transport: libcurl (curl_http.cpp, loaded at run time) on POSIX
// systems, WinHTTP (winhttp_http.cpp) on Windows. Both send User-Agent: tagmend/VERSION,
// offer gzip and decode it, never follow redirects, take proxies from HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY (proxyRoute) and, where no variable names one, WinHTTP from the
// user's proxy settings (automatic detection, a configuration script, or a proxy entered by
// hand), else from the machine's WinHTTP proxy (netsh winhttp set proxy), else direct, and
// keep one connection per host for their whole life, so the exchanges of a run
// share their connections. A proxy's 407 fails the exchange (proxyAuthenticationRequired)
// after the proxy URL's credentials, or on Windows the logged-on user's through Negotiate or
// NTLM, were offered. libcurl trusts the system's authorities,
// or the files SSL_CERT_FILE and SSL_CERT_DIR name; WinHTTP trusts the system's certificate
// store and offers TLS 1.2 and 1.3 only. The request body must outlive the call; the
// response body is pulled from the network as it is read, through a bounded buffer.
class SystemHttp : public Http {
 public:
  // Reads its settings from env at every exchange; takes time from clock.
  SystemHttp(Env& env, Clock& clock);
#ifndef _WIN32
  // The same with the given libcurl entry points (curl_api.h) instead of the library loaded on
  // first use; they must outlive the transport.
  SystemHttp(Env& env, Clock& clock, const CurlAPI& curl);
#endif
  ~SystemHttp() override;
  SystemHttp(const SystemHttp&) = delete;
  SystemHttp& operator=(const SystemHttp&) = delete;

  // One exchange up to the end of the reply's headers. Every wait, reading the body included,
  // ends at the limits (timedOut) or at an interruption (kInterrupted, after the grace of
  // kReplyGraceAfterInterruption where it applies). Fails with the library's description, a
  // proxy error of proxyRoute, "proxy authentication required by HOST:PORT", kHeaderTooLarge,
  // "unsupported content encoding %q", or (libcurl) "server closed the connection before
  // replying" for a request other than GET that is not sent twice, and "libcurl refused option
  // NAME: ..." when the library refuses one of the options the exchange needs, before anything
  // is sent.
  base::Result<HttpResponse> send(const HttpRequest& request,
                                  const ExchangeLimits& limits) override;

  // The library's handles kept between exchanges; shared with the bodies still being read.
  struct Pool;

 private:
  Env& env_;
  Clock& clock_;
#ifndef _WIN32
  const CurlAPI* curl_ = nullptr;  // null: curlAPI()
#endif
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform
