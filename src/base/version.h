#pragma once

namespace base {

inline constexpr const char* kVersion = "0.2.0";

}  // namespace base
