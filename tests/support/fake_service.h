#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/config.h"
#include "ledger/ledger.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/random.h"
#include "support/fakes.h"

namespace testsupport {

// What the ledger knows the file at `path` by, as an upload measures and hashes it.
inline base::Result<ledger::Content> contentOf(const platform::Context& ctx,
                                               const std::string& path) {
  base::Result<service::Upload> upload = service::readUpload(ctx, path);
  if (!upload) return upload.error();
  return ledger::Content{upload->size, upload->sha256};
}

// The service in the process, answering through a FakeHttp: every upload becomes a job that
// has already ended when it is first read ("completed", or by its file's name: "review" for a
// review with artifact, "fail" for a failed job; a URL submission names its job by the URL),
// review and failed jobs may be retried, and each accepted upload or retry spends a credit. A
// test's `intercept` sees every request first and answers it instead when it returns a reply; it
// may also interrupt the run.
class FakeService {
 public:
  static constexpr const char* kBaseURL = "https://service.test/api/v1";
  // What every download gives: a tagged one-page PDF.
  static const std::string& artifact();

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

// A run's world in the process: a fresh folder of real files seen through `Files` (a
// ForwardingFiles, or a class of it that overrides a call to inject a fault), a fake
// environment, clock and interruption, and the fake service behind the fake transport, with
// a configuration that reaches it.
template <class Files = ForwardingFiles>
struct ServiceWorld {
  ServiceWorld() : service(http) {
    config.APIKey = "k";
    config.BaseURL = FakeService::kBaseURL;
  }

  platform::Context ctx() { return platform::Context::background(os); }
  // The uploads the service received.
  int uploads() const {
    int n = 0;
    for (const platform::HttpRequest& r : http.sent()) {
      n += r.method == "POST" && FakeService::pathOf(r) == "/jobs";
    }
    return n;
  }

  TempDir dir;
  platform::SystemRandom random;
  platform::RealFiles realFiles{random};
  Files files{realFiles};
  FakeEnv env;
  FakeClock clock;
  FakeHttp http;
  FakeInterruption interruption;
  platform::Platform os{files, env, clock, http, random, interruption};
  FakeService service;
  base::Config config;
};

}  // namespace testsupport
