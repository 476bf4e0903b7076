#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace sandbox {

// The requests received, oldest first, as JSON objects with "method", "target", "headers"
// (lower-case names; a repeated header joined with ", "), "body" (its first 64 KiB),
// "body_size" and "connection" (the client's address and port). Thread-safe.
class RequestLog {
 public:
  void add(const httplib::Request& request, const std::string& body);
  // The whole log as a JSON array; invalid UTF-8 in texts is replaced by U+FFFD.
  std::string dump() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> entries_;
};

}  // namespace sandbox
