#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#include "options.h"
#include "server.h"

namespace {

// The base of the served address, as clients write it.
std::string baseAddress(const sandbox::Options& options, int port) {
  std::string host = options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (options.certFile.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  std::string error;
  std::optional<sandbox::Options> options = sandbox::parseOptions(args, help, error);
  if (help) {
    std::cout << sandbox::usageText();
    return 0;
  }
  if (!options) {
    std::cerr << "tagmend-sandbox: " << error << "\n" << sandbox::usageText();
    return 2;
  }
  if (options->host.size() > 2 && options->host.front() == '[' && options->host.back() == ']') {
    options->host = options->host.substr(1, options->host.size() - 2);
  }

  // Writes to closed connections must fail, not end the process; the stop signals are taken
  // by sigwait below, so every thread started from here on has them blocked.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sandbox::SandboxState state(*options);
  std::unique_ptr<httplib::Server> server = sandbox::makeServer(*options, state);
  if (!server->is_valid()) {
    std::cerr << "tagmend-sandbox: cannot load the certificate or key\n";
    return 1;
  }
  // "localhost" is served on the IPv4 loopback only, so that it names one listener.
  const std::string bindHost = options->host == "localhost" ? "127.0.0.1" : options->host;
  int port = sandbox::bindServer(*server, bindHost, options->port);
  if (port <= 0) {
    std::cerr << "tagmend-sandbox: cannot listen on " << options->host << " port " << options->port
              << "\n";
    return 1;
  }

  std::promise<void> listenerDone;
  std::future<void> listenerFinished = listenerDone.get_future();
  std::thread listener([&] {
    if (!server->listen_after_bind()) kill(getpid(), SIGTERM);
    listenerDone.set_value();
  });

  std::string address = baseAddress(*options, port) + "\n";
  std::fwrite(address.data(), 1, address.size(), stdout);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  state.stop.trigger();
  server->stop();
  // Idle keep-alive connections hold worker threads for a few seconds; nothing is lost by
  // leaving without them.
  if (listenerFinished.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    _exit(0);
  }
  listener.join();
  return 0;
}
