#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/context.h"

namespace mcp {

// Runs one tool with its raw "arguments" JSON text (empty when absent) and returns the
// value to send, or an error whose message becomes an error tool result.
base::Result<base::Value> toolCall(const platform::Context& ctx, const base::Config& config,
                                   const std::string& name, std::string_view rawArguments);

}  // namespace mcp
