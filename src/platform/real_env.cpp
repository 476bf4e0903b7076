#include <cstdlib>

#include "platform/env.h"

namespace platform {

std::optional<std::string> RealEnv::get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const char* homeVariable() { return "HOME"; }

}  // namespace platform
