#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/fakes.h"

namespace testsupport {

// The service in the process, answering through a FakeHttp: every upload becomes a job that
// has already ended when it is first read ("completed", or by its file's name: "review" for a
// review with artifact, "fail" for a failed job; a URL submission names its job by the URL),
// review and failed jobs may be retried, and each accepted upload or retry spends a credit. A
// test's `intercept` sees every request first and answers it instead when it returns a reply; it
// may also interrupt the run.
class FakeService {
 public:
  static constexpr const char* kBaseURL = "https://service.test/api/v1";
  static constexpr const char* kArtifact = "%PDF-1.7\n1 0 obj << >> endobj\n%%EOF\n";

  explicit FakeService(FakeHttp& http);

  using Intercept = std::function<std::optional<FakeHttp::Reply>(const platform::HttpRequest&)>;
  Intercept intercept;

  // Uploads and retries the service accepted.
  int spent() const { return spent_; }

  // The path of a request below the base URL ("/jobs/J1/pdf"); empty for another URL.
  static std::string pathOf(const platform::HttpRequest& request);

 private:
  FakeHttp::Reply serve(const platform::HttpRequest& request);

  std::map<std::string, std::string> jobs_;  // job ID to its final status
  int spent_ = 0;
};

}  // namespace testsupport
