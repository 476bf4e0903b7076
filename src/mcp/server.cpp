#include "mcp/server.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "mcp/catalogue.h"
#include "mcp/line_reader.h"
#include "mcp/raw_json.h"
#include "mcp/tool_call.h"

namespace mcp {
namespace {

using base::Value;

constexpr const char* kInstructions =
    "PDF tools use organization credits. Submit reserves one credit; rejected final results "
    "return it. Review artifacts require human review.";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kNotInitialized = -32002;

// One incoming message; raw members keep the bytes received, empty when absent.
struct RPCRequest {
  std::string JSONRPC;
  std::optional<std::string_view> ID;
  std::string Method;
  std::string_view Params;
};

// Reads a string member: null leaves it empty; false for any other kind of value.
bool readString(std::string_view raw, std::string& field) {
  if (raw == "null") {
    field.clear();
    return true;
  }
  if (raw.front() != '"') return false;
  field = decodeString(raw);
  return true;
}

// Member names match exactly or, failing that, without letter case; no two fields of these
// records differ in case alone, so one case-blind comparison serves both tests.
bool matches(const RawMember& member, std::string_view field) {
  return base::equalFold(member.name, field);
}

bool decodeRequest(const std::vector<RawMember>& members, RPCRequest& request) {
  bool ok = true;
  for (const RawMember& member : members) {
    if (matches(member, "jsonrpc")) {
      ok = readString(member.value, request.JSONRPC) && ok;
    } else if (matches(member, "id")) {
      request.ID = member.value;
    } else if (matches(member, "method")) {
      ok = readString(member.value, request.Method) && ok;
    } else if (matches(member, "params")) {
      request.Params = member.value;
    }
  }
  return ok;
}

// The id as a value to write back, when it is a string or a signed 64-bit integer.
std::optional<Value> acceptedID(std::string_view raw) {
  if (raw.front() == '"') return Value(decodeString(raw));
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), number);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  // A negative zero is written back as received; the double -0.0 is the one value that
  // encodes as "-0".
  if (number == 0 && raw.front() == '-') return Value(-0.0);
  return Value(number);
}

// The id of a malformed request, written back as the value it holds.
Value receivedID(std::string_view raw) {
  if (std::optional<Value> id = acceptedID(raw)) return *id;
  return Value::parse(raw.begin(), raw.end(), nullptr, false);
}

Value response(Value id, const char* kind, Value body) {
  Value message = Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = std::move(id);
  message[kind] = std::move(body);
  return message;
}

Value success(Value id, Value result) {
  return response(std::move(id), "result", std::move(result));
}

Value failure(Value id, int code, const char* text) {
  Value error = Value::object();
  error["code"] = code;
  error["message"] = text;
  return response(std::move(id), "error", std::move(error));
}

Value initializeResult() {
  return base::sortedObject(
      {{"protocolVersion", kProtocolVersion},
       {"capabilities",
        base::sortedObject({{"tools", base::sortedObject({{"listChanged", false}})}})},
       {"serverInfo", base::sortedObject({{"name", "tagmend"}, {"version", base::kVersion}})},
       {"instructions", kInstructions}});
}

Value catalogue() {
  Value tools = Value::array();
  for (const McpTool& tool : pdfTools()) tools.push_back(toValue(tool));
  return base::sortedObject({{"tools", std::move(tools)}});
}

Value textContent(std::string text) {
  return Value::array({base::sortedObject({{"type", "text"}, {"text", std::move(text)}})});
}

// The tool result for a tool's outcome, the API key hidden in every part of it.
Value toolResult(const base::Config& config, const base::Result<Value>& outcome) {
  if (!outcome) {
    return base::sortedObject(
        {{"isError", true},
         {"content", textContent(base::redact(outcome.error().message(), config.APIKey))}});
  }
  Value structured = base::redactedValue(config, *outcome);
  base::Result<std::string> text = base::encodeJSON(structured);
  if (!text) {
    structured = base::sortedObject({{"error", "Unable to encode API result"}});
    text = base::encodeJSON(structured);
  }
  return base::sortedObject({{"isError", false},
                             {"content", textContent(base::redact(*text, config.APIKey))},
                             {"structuredContent", std::move(structured)}});
}

class Session {
 public:
  Session(const platform::Context& ctx, const base::Config& config) : ctx_(ctx), config_(config) {}

  // The response to one input line, or nothing for a blank line or a notification.
  std::optional<Value> handle(std::string_view line) {
    if (base::trimSpace(line).empty()) return std::nullopt;
    std::optional<std::vector<RawMember>> members = objectMembers(line);
    if (!members) {
      if (isJSON(line)) return failure(nullptr, kInvalidRequest, "Invalid Request");
      return failure(nullptr, kParseError, "Parse error");
    }
    RPCRequest request;
    if (!decodeRequest(*members, request)) return failure(nullptr, kParseError, "Parse error");
    if (request.JSONRPC != "2.0" || request.Method.empty() || request.ID == "null") {
      return failure(request.ID ? receivedID(*request.ID) : Value(nullptr), kInvalidRequest,
                     "Invalid Request");
    }
    if (!request.ID) {
      if (request.Method == "notifications/initialized" && initialized_) ready_ = true;
      return std::nullopt;
    }
    std::optional<Value> id = acceptedID(*request.ID);
    if (!id) return failure(nullptr, kInvalidRequest, "Invalid request ID");
    return dispatch(std::move(*id), request);
  }

 private:
  Value dispatch(Value id, const RPCRequest& request) {
    const std::string& method = request.Method;
    if (method == "ping") return success(std::move(id), Value::object());
    if (method == "initialize") {
      if (initialized_) return failure(std::move(id), kInvalidRequest, "Already initialized");
      if (!hasProtocolVersion(request.Params)) {
        return failure(std::move(id), kInvalidParams, "protocolVersion is required");
      }
      initialized_ = true;
      return success(std::move(id), initializeResult());
    }
    if (method == "tools/list" || method == "tools/call") {
      if (!ready_)
        return failure(std::move(id), kNotInitialized, "Initialize the MCP session first");
      if (method == "tools/list") return success(std::move(id), catalogue());
      return callTool(std::move(id), request.Params);
    }
    return failure(std::move(id), kMethodNotFound, "Method not found");
  }

  static bool hasProtocolVersion(std::string_view params) {
    std::optional<std::vector<RawMember>> members = objectMembers(params);
    if (!members) return false;
    std::string version;
    for (const RawMember& member : *members) {
      if (matches(member, "protocolVersion") && !readString(member.value, version)) return false;
    }
    return !version.empty();
  }

  Value callTool(Value id, std::string_view params) {
    std::optional<std::vector<RawMember>> members = objectMembers(params);
    std::string name;
    std::string_view arguments;
    bool ok = members.has_value();
    for (const RawMember& member : members.value_or(std::vector<RawMember>())) {
      if (matches(member, "name")) {
        ok = readString(member.value, name) && ok;
      } else if (matches(member, "arguments")) {
        arguments = member.value;
      }
    }
    if (!ok || name.empty()) {
      return failure(std::move(id), kInvalidParams, "Tool name and valid arguments are required");
    }
    bool known = false;
    for (const McpTool& tool : pdfTools()) known = known || tool.Name == name;
    if (!known) return failure(std::move(id), kInvalidParams, "Unknown PDF tool");
    return success(std::move(id), toolResult(config_, toolCall(ctx_, config_, name, arguments)));
  }

  const platform::Context& ctx_;
  const base::Config& config_;
  bool initialized_ = false;  // an "initialize" has been answered with a result
  bool ready_ = false;        // and "notifications/initialized" has come since
};

}  // namespace

base::Error serveMCP(const platform::Context& ctx, const base::Config& config, platform::Reader& in,
                     platform::Writer& out) {
  LineReader lines(in);
  Session session(ctx, config);
  for (;;) {
    base::Result<std::optional<std::string_view>> line = lines.next();
    if (!line) return line.error();
    if (!*line) return {};
    std::optional<Value> reply = session.handle(**line);
    if (!reply) continue;
    base::Result<std::string> text = base::encodeJSON(*reply);
    if (!text) return text.error();
    *text += '\n';
    if (base::Error err = out.write(*text)) return err;
  }
}

}  // namespace mcp
