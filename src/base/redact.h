#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/json.h"

namespace base {

inline constexpr const char* kRedactedMarker = "[REDACTED]";

// The text with every occurrence of the key replaced by "[REDACTED]"; unchanged for an
// empty key.
std::string redact(std::string_view text, std::string_view key);

// The value to print or send with the API key removed. With an empty key the value itself;
// otherwise the value re-encoded, cleaned of the key in its JSON-escaped form and decoded
// into a generic tree (sorted members, numbers as doubles). Falls back to
// {"error":"Unable to encode API result"} or {"error":"Unable to encode API result safely"}.
Value redactedValue(const Config& config, const Value& value);

}  // namespace base
