// What only the libcurl transport has: the authorities named by SSL_CERT_FILE. WinHTTP trusts
// the system's store instead, which scripts/test-windows.sh covers end to end.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/system_http.h"
#include "service/download.h"
#include "service/jobs.h"
#include "support/certs.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

// Runs the same call twice on one platform object, first without SSL_CERT_FILE and then with it,
// so the only difference between failure and success is that variable.
TEST(CurlHttpTLS, TrustsTheAuthorityNamedBySSLCertFile) {
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::Sandbox sandbox({"--cert", certs.serverCert(), "--key", certs.serverKey()});
  testsupport::OnlinePlatform p;
  testsupport::TempDir dir;
  base::Config config;
  config.APIKey = sandbox.apiKey();
  config.BaseURL = sandbox.baseURL();
  platform::Context ctx = platform::Context::background(p.os);

  base::Result<service::UsageResponse> usage = service::getUsage(ctx, config);
  ASSERT_FALSE(usage);
  // rfind with position 0 matches only at the start of the message, so this checks a prefix; the
  // transport's own wording after it is left open except for the word "certificate".
  EXPECT_EQ(0u, usage.error().message().rfind("Get \"" + sandbox.baseURL() + "/usage\": ", 0))
      << usage.error().message();
  EXPECT_NE(std::string::npos, usage.error().message().find("certificate"))
      << usage.error().message();
  // The certificate is refused during the handshake, before the request and its API key go out, so
  // the sandbox has nothing on record.
  EXPECT_TRUE(sandbox.requests().empty());

  // Set on the environment that ctx already refers to: the next exchange must pick it up without a
  // new context.
  p.env.set("SSL_CERT_FILE", certs.caCert());
  usage = service::getUsage(ctx, config);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(25, usage->Standard.MaxPages);

  // A redirect to HTTPS storage on another host name is followed without the key.
  std::string port = sandbox.url().substr(sandbox.url().rfind(':'));
  // Forgets the usage request recorded above, so that the count and the indexes below cover the
  // download alone.
  sandbox.reset();
  sandbox.script({{"path", "/api/v1/jobs/J1/pdf"},
                  {"status", 302},
                  {"headers", {{"Location", "https://127.0.0.1" + port + "/storage/a.pdf"}}}});
  // The body ends in %%EOF because the download refuses an artifact without it.
  sandbox.script({{"path", "/storage/a.pdf"}, {"body", "%PDF-1.7 stored\n%%EOF\n"}});
  base::Error err = service::downloadPDF(ctx, config, "J1", dir.file("a.pdf"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ("%PDF-1.7 stored\n%%EOF\n", testsupport::readFile(dir.file("a.pdf")));
  nlohmann::json sent = sandbox.requests();
  ASSERT_EQ(2u, sent.size());
  // The first request goes to the service and carries the key; the second goes to the storage host
  // and must not.
  EXPECT_TRUE(sent[0]["headers"].contains("authorization"));
  EXPECT_FALSE(sent[1]["headers"].contains("authorization"));
}

TEST(CurlHttpTLS, KeepsOneConnectionForTheExchangesThatFollow) {
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::Sandbox sandbox({"--cert", certs.serverCert(), "--key", certs.serverKey()});
  testsupport::OnlinePlatform p;
  p.env.set("SSL_CERT_FILE", certs.caCert());
  base::Config config;
  config.APIKey = sandbox.apiKey();
  config.BaseURL = sandbox.baseURL();
  platform::Context ctx = platform::Context::background(p.os);
  for (int i = 0; i < 3; ++i) {
    base::Result<service::UsageResponse> usage = service::getUsage(ctx, config);
    ASSERT_TRUE(usage) << usage.error().message();
  }
  std::set<std::string> connections;
  for (const nlohmann::json& request : sandbox.requests()) {
    connections.insert(request.at("connection").get<std::string>());
  }
  EXPECT_EQ(1u, connections.size());
}

// Uses POST because a POST is never sent twice: the client cannot recover by repeating it, so it
// has to notice the dead connection before sending.
TEST(CurlHttpTLS, ReplacesATLSConnectionTheServerClosedWhileIdle) {
  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  testsupport::Sandbox sandbox(
      {"--cert", certs.serverCert(), "--key", certs.serverKey(), "--keep-alive-s", "1"});
  testsupport::FakeEnv env({{"SSL_CERT_FILE", certs.caCert()}});
  platform::RealClock clock;
  platform::SystemHttp http(env, clock);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The sandbox closed the last connection while the client was idle.
    if (i > 0) sandbox.waitForClose(sandbox.requests().back().at("connection"));
    sandbox.script({{"method", "POST"}, {"path", "/t"}, {"status", 202}, {"body", "ok"}});
    base::Result<platform::HttpResponse> r =
        http.send({"POST", sandbox.url() + "/t", {}, "data"}, {std::chrono::seconds(30)});
    ASSERT_TRUE(r) << r.error().message();
    char buf[8];
    // The two bytes of "ok" fit in one read; only its success is checked, not the bytes.
    ASSERT_TRUE(r->body->read(buf, sizeof buf));
  }
  std::set<std::string> connections;
  for (const nlohmann::json& request : sandbox.requests()) {
    connections.insert(request.at("connection").get<std::string>());
  }
  // Three exchanges with a close between them need three connections; a smaller count would mean
  // that a closed one was used again.
  EXPECT_EQ(3u, connections.size());
}

}  // namespace
