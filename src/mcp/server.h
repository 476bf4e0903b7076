#pragma once

#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "platform/streams.h"

namespace mcp {

// The protocol revisions served. A request whose params carry "_meta" with
// "io.modelcontextprotocol/protocolVersion" is served statelessly under the modern revision;
// every other request goes through the "initialize" handshake of the legacy revisions, which
// answers the version asked for when it is one of them and the newest otherwise.
inline constexpr const char* kModernProtocolVersion = "2026-07-28";
inline constexpr const char* kLegacyProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                          "2024-11-05"};

// Serves JSON-RPC requests, one per line, until the input ends. Responses to requests that
// arrived together may leave in one write, but every response is written before the server
// reads more input or a tool starts its work. The session's credit limit (mcp/credit_limit.h)
// and the folders the tools may touch (mcp/folders.h: the environment's and `folders`, the
// words after mcp-serve) are read before the first line. Fails with the refusal of a malformed
// limit or folder, the write error, or "MCP input exceeded 1 MB or could not be read".
base::Error serveMCP(const platform::Context& ctx, const base::Config& config, platform::Reader& in,
                     platform::Writer& out, const std::vector<std::string>& folders = {});

}  // namespace mcp
