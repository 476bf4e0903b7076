#pragma once

#include <memory>

#include "platform/env.h"
#include "platform/http.h"

namespace platform {

// The HTTP transport on WinHTTP. Trusts the system's certificate store and checks host
// names; never follows redirects; offers gzip and inflates it; sends no cookies and no
// identification of its own. Proxies come from HTTPS_PROXY, HTTP_PROXY and NO_PROXY
// (proxyFor), never from the system's settings. Keeps one session and one connection handle
// per host for its whole life, so the exchanges of a run share their connections. The request
// body must outlive the call; the response body is read from the network as it is read.
class WinHttp : public Http {
 public:
  // Reads the proxy variables from env at every exchange; takes time from clock.
  WinHttp(Env& env, Clock& clock);
  ~WinHttp() override;
  WinHttp(const WinHttp&) = delete;
  WinHttp& operator=(const WinHttp&) = delete;

  // One exchange up to the end of the reply's headers. Every wait, reading the body
  // included, ends at the deadline with "Operation timed out after N milliseconds with M
  // bytes received"; a header block over the limit fails with kHeaderTooLarge.
  base::Result<HttpResponse> send(const HttpRequest& request, Clock::time_point deadline) override;

  // The WinHTTP handles kept between exchanges; shared with the bodies still being read.
  struct Pool;

 private:
  Env& env_;
  Clock& clock_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace platform
