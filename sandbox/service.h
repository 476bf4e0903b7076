#pragma once

#include <string>

#include "jobs.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace sandbox {

// The service API: the accepted key and where the API lives.
struct ServiceSettings {
  std::string apiKey;
  std::string basePath;  // without a trailing "/"; may be empty
};

// Answers one service request: checks the bearer key, then routes below the base path.
// `rawPath` is the request path as sent, without query.
void serveAPI(const httplib::Request& request, const std::string& rawPath,
              httplib::Response& response, JobStore& jobs, const ServiceSettings& settings);

}  // namespace sandbox
