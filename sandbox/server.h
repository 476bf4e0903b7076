#pragma once

#include <memory>
#include <string>

#include "jobs.h"
#include "options.h"
#include "record.h"
#include "scripts.h"
#include "service.h"
#include "stop_signal.h"

namespace httplib {
class Server;
}

namespace sandbox {

// Everything the request handlers share.
struct SandboxState {
  explicit SandboxState(const Options& options)
      : jobs(options.basePath, std::chrono::milliseconds(options.jobMs), options.annualCredits,
             options.maxPages),
        settings{options.apiKey, options.basePath} {}

  JobStore jobs;
  RequestLog log;
  ScriptQueue scripts;
  StopSignal stop;
  ServiceSettings settings;
};

// An HTTP server, or an HTTPS one when the options name a certificate, with every route
// installed: the control endpoints below "/_sandbox/", then the scripted replies, then the
// service API. Check is_valid() for a certificate that could not be loaded.
std::unique_ptr<httplib::Server> makeServer(const Options& options, SandboxState& state);

// Binds the server to the host and port (0: a free one) with room for 1024 connections
// waiting to be accepted; returns the port, or -1 when it cannot listen there.
int bindServer(httplib::Server& server, const std::string& host, int port);

}  // namespace sandbox
