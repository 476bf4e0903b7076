#include "platform/http.h"

#include "base/strings.h"

namespace platform {

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalFold(key, name)) return value;
  }
  return {};
}

}  // namespace platform
