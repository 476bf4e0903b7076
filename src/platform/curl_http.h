#pragma once

#include "platform/http.h"

namespace platform {

// The HTTP transport on libcurl.
class CurlHttp : public Http {
 public:
  CurlHttp();
  ~CurlHttp() override;
  base::Result<HttpResponse> send(const HttpRequest& request, Clock::time_point deadline) override;
};

}  // namespace platform
