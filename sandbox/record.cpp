/*
 * Keeps a log in memory of the requests received and gives it out as JSON. `add` turns a request
 * into a self-contained JSON object, so nothing in the log refers back to the request, and `dump`
 * serializes the objects in order of arrival. One mutex guards the list, which grows until `clear`
 * is called.
 */
#include "record.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace sandbox {

namespace {

constexpr size_t kRecordedBodyBytes = 64 * 1024;

// Entries the HTTP library adds to the request headers itself; no client sent them.
bool addedByServer(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

void RequestLog::add(const httplib::Request& request, const std::string& body) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    if (addedByServer(name)) continue;
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Names differing in case fall on one key, so "Accept: a" and "accept: b" are logged as
    // "accept": "a, b".
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + value;
    } else {
      headers[key] = value;
    }
  }
  // The client's end of the connection names it: a client port is not reused while the
  // connection lasts.
  std::string host = request.remote_addr.find(':') == std::string::npos
                         ? request.remote_addr
                         : "[" + request.remote_addr + "]";
  nlohmann::json entry = {
      {"method", request.method},
      {"target", request.target},
      {"headers", std::move(headers)},
      {"body", body.substr(0, kRecordedBodyBytes)},
      {"body_size", body.size()},
      {"connection", host + ":" + std::to_string(request.remote_port)},
  };
  // The entry is built before the lock is taken, so copying a large body does not hold up other
  // threads.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::string RequestLog::dump() const {
  std::lock_guard lock(mutex_);
  nlohmann::json all = nlohmann::json::array();
  for (const auto& entry : entries_) all.push_back(entry);
  // Bodies are arbitrary bytes, and the cut at 64 KiB may split a UTF-8 character; with the
  // default error handler, dump would throw on either.
  return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace sandbox
