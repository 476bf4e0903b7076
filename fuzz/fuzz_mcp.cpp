// The tool server: any stream of lines is answered line by line with valid JSON, or ends the
// session with its fixed error; tool calls stop before any request leaves the process.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_platform.h"
#include "mcp/server.h"
#include "platform/streams.h"
#include "support/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::OfflinePlatform p;
  base::Config config;
  config.APIKey = "fuzz-secret-key";
  config.BaseURL = "http://127.0.0.1:9/api";
  // A ready session first, so that tool calls are reached.
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"x\"}}\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  input.append(reinterpret_cast<const char*>(data), size);
  testsupport::StringReader in(input);
  testsupport::StringWriter out;
  platform::Context ctx = platform::Context::background(p.os);
  base::Error err = mcp::serveMCP(ctx, config, in, out);
  if (err && err.message() != "MCP input exceeded 1 MB or could not be read") __builtin_trap();
  const std::string& text = out.text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) __builtin_trap();  // every response ends its line
    if (!nlohmann::json::accept(text.substr(start, end - start))) __builtin_trap();
    start = end + 1;
  }
  return 0;
}
