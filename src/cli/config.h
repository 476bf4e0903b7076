#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "platform/context.h"

namespace cli {

inline constexpr const char* kConfigFileName = ".tagmend.yaml";
// A larger configuration file is not read.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
// The deepest nesting of lists and mappings read from the file; a deeper file contributes
// nothing.
inline constexpr int kMaxYAMLDepth = 500;

// Built-in defaults, then ~/.tagmend.yaml, then TAGMEND_API_KEY and TAGMEND_API_URL, then
// the two flag values; an empty value never overrides. Trailing slashes leave the base URL.
// Never fails: whatever goes wrong with the file leaves the levels below.
base::Config loadConfig(platform::Platform& os, const std::string& keyFlag,
                        const std::string& urlFlag);

// Applies the YAML text of a configuration file onto the record: "api_key" and "base_url"
// with scalar values, as their text. Text that is not a YAML mapping with unique keys
// changes nothing.
void applyConfigFile(std::string_view yaml, base::Config& config);

}  // namespace cli
