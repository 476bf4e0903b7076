// tagmend-sandbox-launcher: starts sandboxes of the service and makes test certificates on
// behalf of a test program that cannot start Linux programs itself, the Windows test program
// under Wine. It listens on 127.0.0.1 and a free port, writes "http://127.0.0.1:PORT" as its
// first line, and serves until SIGTERM or SIGINT, when it stops every sandbox it started.
//
//   POST   /sandboxes          JSON array of sandbox arguments -> {"id", "url", "api_key"}
//   DELETE /sandboxes/ID       stops that sandbox
//   POST   /certificates       -> {"id", "ca_cert", "server_cert", "server_key"} (file paths)
//   DELETE /certificates/ID    removes those files
// A failure answers 500 with its text.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/certs.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;

std::mutex mutex;
long nextID = 1;
std::map<long, std::unique_ptr<testsupport::Sandbox>> sandboxes;
std::map<long, std::unique_ptr<testsupport::TestCertificates>> certificates;

void fail(httplib::Response& res, const std::string& text) {
  res.status = 500;
  res.set_content(text, "text/plain");
}

}  // namespace

int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // inherited by every thread below

  httplib::Server server;
  // The test program under Wine is a slow client on a busy machine: it is never cut off.
  server.set_read_timeout(300);
  server.set_write_timeout(300);
  server.Post("/sandboxes", [](const httplib::Request& req, httplib::Response& res) {
    try {
      std::vector<std::string> args = json::parse(req.body).get<std::vector<std::string>>();
      auto sandbox = std::make_unique<testsupport::Sandbox>(args);
      std::lock_guard<std::mutex> lock(mutex);
      long id = nextID++;
      json reply = {{"id", id}, {"url", sandbox->url()}, {"api_key", sandbox->apiKey()}};
      sandboxes[id] = std::move(sandbox);
      res.set_content(reply.dump(), "application/json");
    } catch (const std::exception& e) {
      fail(res, e.what());
    }
  });
  server.Delete(R"(/sandboxes/(\d+))", [](const httplib::Request& req, httplib::Response&) {
    std::unique_ptr<testsupport::Sandbox> stopped;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sandboxes.find(std::stol(req.matches[1]));
    if (it == sandboxes.end()) return;
    stopped = std::move(it->second);
    sandboxes.erase(it);
  });
  server.Post("/certificates", [](const httplib::Request&, httplib::Response& res) {
    try {
      auto certs =
          std::make_unique<testsupport::TestCertificates>(testsupport::makeTestCertificates());
      std::lock_guard<std::mutex> lock(mutex);
      long id = nextID++;
      json reply = {{"id", id},
                    {"ca_cert", certs->caCert()},
                    {"server_cert", certs->serverCert()},
                    {"server_key", certs->serverKey()}};
      certificates[id] = std::move(certs);
      res.set_content(reply.dump(), "application/json");
    } catch (const std::exception& e) {
      fail(res, e.what());
    }
  });
  server.Delete(R"(/certificates/(\d+))", [](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex);
    certificates.erase(std::stol(req.matches[1]));
  });

  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "tagmend-sandbox-launcher: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread stopper([&server, &stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  std::lock_guard<std::mutex> lock(mutex);
  sandboxes.clear();
  certificates.clear();
  return 0;
}
