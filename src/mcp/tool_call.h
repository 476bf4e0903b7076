#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/tools.h"
#include "platform/context.h"

namespace mcp {

// Runs one tool of the table with its raw "arguments" JSON text (empty when absent) and
// returns the value to send, or an error whose message becomes an error tool result: "tool
// arguments must be an object of strings", "unexpected argument %q", or the tool's own.
base::Result<base::Value> toolCall(const platform::Context& ctx, const base::Config& config,
                                   const Tool& tool, std::string_view rawArguments);

}  // namespace mcp
