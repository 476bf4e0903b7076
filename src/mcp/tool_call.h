#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace mcp {

// Runs one tool with its raw "arguments" JSON text (empty when absent) and returns the
// value to send, or an error whose message becomes an error tool result.
base::Result<base::Value> toolCall(const base::Context& ctx, const base::Config& config,
                                   const std::string& name, std::string_view rawArguments);

}  // namespace mcp
