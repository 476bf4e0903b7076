#pragma once

#include "platform/env.h"
#include "platform/http.h"

namespace platform {

// The HTTP transport on libcurl. Trusts the system's authorities, or the files named by
// SSL_CERT_FILE and SSL_CERT_DIR when the environment sets them. The request body must
// outlive the returned response; the response body is pulled from the network as it is
// read, through a bounded buffer.
class CurlHttp : public Http {
 public:
  // Reads SSL_CERT_FILE and SSL_CERT_DIR from env at every exchange; takes time from clock.
  CurlHttp(Env& env, Clock& clock);
  ~CurlHttp() override;
  CurlHttp(const CurlHttp&) = delete;
  CurlHttp& operator=(const CurlHttp&) = delete;

  // One exchange up to the end of the reply's headers; fails with libcurl's description.
  base::Result<HttpResponse> send(const HttpRequest& request, Clock::time_point deadline) override;

 private:
  Env& env_;
  Clock& clock_;
};

}  // namespace platform
