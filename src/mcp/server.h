#pragma once

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "platform/streams.h"

namespace mcp {

inline constexpr const char* kProtocolVersion = "2025-11-25";

// Serves JSON-RPC requests, one per line, until the input ends. Fails with the write error,
// or "MCP input exceeded 1 MB or could not be read".
base::Error serveMCP(const platform::Context& ctx, const base::Config& config, platform::Reader& in,
                     platform::Writer& out);

}  // namespace mcp
