#pragma once

#include <memory>

#include "platform/env.h"
#include "platform/http.h"

namespace platform {

// The HTTP transport on libcurl. Trusts the system's authorities, or the files named by
// SSL_CERT_FILE and SSL_CERT_DIR when the environment sets them. Keeps one connection cache
// and one cache of TLS sessions for its whole life, so the exchanges of a run share their
// connections. The request body must outlive the returned response; the response body is
// pulled from the network as it is read, through a bounded buffer.
class CurlHttp : public Http {
 public:
  // Reads SSL_CERT_FILE, SSL_CERT_DIR and the proxy variables from env at every exchange;
  // takes time from clock.
  CurlHttp(Env& env, Clock& clock);
  ~CurlHttp() override;
  CurlHttp(const CurlHttp&) = delete;
  CurlHttp& operator=(const CurlHttp&) = delete;

  // One exchange up to the end of the reply's headers; fails with libcurl's description,
  // a proxy error of proxyFor, kHeaderTooLarge, or "server closed the connection before
  // replying" for a request other than GET that is not sent twice.
  base::Result<HttpResponse> send(const HttpRequest& request, Clock::time_point deadline) override;

  // The libcurl handles kept between exchanges; shared with the bodies still being read.
  struct Pool;

 private:
  Env& env_;
  Clock& clock_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform
