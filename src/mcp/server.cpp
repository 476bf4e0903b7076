#include "mcp/server.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_members.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "mcp/catalogue.h"
#include "mcp/credit_limit.h"
#include "mcp/folders.h"
#include "mcp/line_reader.h"
#include "mcp/tool_call.h"
#include "mcp/tools.h"

namespace mcp {
namespace {

using base::JSONMember;
using base::Value;

constexpr const char* kInstructions =
    "PDF tools use organization credits. Submit reserves one credit; rejected final results "
    "return it. Review artifacts require human review. Follow a submitted or retried job with "
    "wait_for_pdf_job, calling it again until the job is completed, failed or "
    "needs_human_review. For a whole folder, see what it needs with plan_pdf_folder, then call "
    "fix_pdf_folder again and again until it says the folder is finished.";

constexpr const char* kServerTitle = "tagmend PDF remediation";

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kNotInitialized = -32002;
constexpr int kUnsupportedVersion = -32022;

// The members of a modern request's "_meta".
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// How long a client may keep the discovery result and the tool list: they change only with
// the program.
constexpr std::int64_t kCatalogueTTLMs = 60 * 60 * 1000;

// One incoming message; raw members keep the bytes received, empty when absent. The members of
// "params" and of its "_meta" are read once, when each is an object.
struct RPCRequest {
  std::string JSONRPC;
  std::optional<std::string_view> ID;
  std::string Method;
  std::string_view Params;
  std::optional<std::vector<JSONMember>> params;
  std::optional<std::vector<JSONMember>> meta;
};

// Reads a string member: null leaves it empty; false for any other kind of value.
bool readString(std::string_view raw, std::string& field) {
  if (raw == "null") {
    field.clear();
    return true;
  }
  if (raw.front() != '"') return false;
  field = base::unquoteJSON(raw);
  return true;
}

// The fields of a request, in the order of kRequestFields.
enum RequestField { kJSONRPC, kID, kMethod, kParams };
constexpr std::string_view kRequestFields[] = {"jsonrpc", "id", "method", "params"};

bool decodeRequest(const std::vector<JSONMember>& members, RPCRequest& request) {
  bool ok = true;
  for (const JSONMember& member : members) {
    std::optional<std::size_t> field = base::fieldFor(member.name, kRequestFields);
    if (!field) continue;
    switch (*field) {
      case kJSONRPC:
        ok = readString(member.value, request.JSONRPC) && ok;
        break;
      case kID:
        request.ID = member.value;
        break;
      case kMethod:
        ok = readString(member.value, request.Method) && ok;
        break;
      case kParams:
        request.Params = member.value;
        break;
    }
  }
  if (request.Params.starts_with('{')) {
    request.params = base::objectMembers(request.Params);
    std::optional<std::string_view> meta =
        request.params ? base::lastMember(*request.params, "_meta") : std::nullopt;
    if (meta && meta->starts_with('{')) request.meta = base::objectMembers(*meta);
  }
  return ok;
}

// The id as a value to write back, when it is a string or a signed 64-bit integer.
std::optional<Value> acceptedID(std::string_view raw) {
  if (raw.front() == '"') return Value(base::unquoteJSON(raw));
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

// One response: the id it answers and the JSON text of its "result" or "error" member, built
// for it or one of the constant texts the server keeps.
struct Response {
  Value id;
  const char* kind;
  std::string built;
  const std::string* constant = nullptr;

  const std::string& body() const { return constant != nullptr ? *constant : built; }
};

base::Result<Response> success(Value id, const Value& result) {
  base::Result<std::string> body = base::encodeJSON(result);
  if (!body) return body.error();
  return Response{std::move(id), "result", std::move(*body)};
}

// The text of a value built here from codes, fixed texts and the catalogue, which always
// encodes.
std::string encodeBuilt(const Value& value) {
  base::Result<std::string> text = base::encodeJSON(value);
  return text ? *text : std::string();
}

Response successText(Value id, std::string body) {
  return Response{std::move(id), "result", std::move(body)};
}

// A result that is one of the constant texts, which live as long as the process.
Response successConstant(Value id, const std::string& body) {
  return Response{std::move(id), "result", {}, &body};
}

Response failure(Value id, int code, std::string_view text, const Value* data = nullptr) {
  Value error = Value::object();
  error["code"] = code;
  error["message"] = text;
  if (data != nullptr) error["data"] = *data;
  return Response{std::move(id), "error", encodeBuilt(error)};
}

// The server's identity: "title" is the name hosts show, beside the icon.
Value serverInfo() {
  return base::sortedObject({{"name", "tagmend"},
                             {"title", kServerTitle},
                             {"version", base::kVersion},
                             {"icons", icons()}});
}

Value initializeResult(const std::string& requested) {
  std::string version = kLegacyProtocolVersions[0];
  for (const char* known : kLegacyProtocolVersions) {
    if (requested == known) version = known;
  }
  return base::sortedObject(
      {{"protocolVersion", version},
       {"capabilities",
        base::sortedObject({{"tools", base::sortedObject({{"listChanged", false}})}})},
       {"serverInfo", serverInfo()},
       {"instructions", kInstructions}});
}

Value supportedVersions() {
  Value versions = Value::array({kModernProtocolVersion});
  for (const char* version : kLegacyProtocolVersions) versions.push_back(version);
  return versions;
}

// What every modern result carries besides its own members.
std::vector<std::pair<std::string, Value>> modernMembers() {
  return {{"resultType", "complete"},
          {"_meta", base::sortedObject({{kMetaServerInfo, serverInfo()}})}};
}

std::vector<std::pair<std::string, Value>> withModern(
    std::vector<std::pair<std::string, Value>> members) {
  for (auto& extra : modernMembers()) members.push_back(std::move(extra));
  return members;
}

// The constant results, written once: nothing any caller sends can change them.
struct Texts {
  std::string legacyTools;
  std::string modernTools;
  std::string discover;
};

const Texts& texts() {
  static const Texts cached = [] {
    Value tools = Value::array();
    for (const McpTool& tool : pdfTools()) tools.push_back(toValue(tool));
    Value cache = kCatalogueTTLMs;
    Texts t;
    t.legacyTools = encodeBuilt(base::sortedObject({{"tools", tools}}));
    t.modernTools = encodeBuilt(base::sortedObject(
        withModern({{"tools", tools}, {"ttlMs", cache}, {"cacheScope", "public"}})));
    t.discover = encodeBuilt(base::sortedObject(
        withModern({{"supportedVersions", supportedVersions()},
                    {"capabilities",
                     base::sortedObject({{"tools", base::sortedObject({{"listChanged", false}})}})},
                    {"instructions", kInstructions},
                    {"ttlMs", cache},
                    {"cacheScope", "public"}})));
    return t;
  }();
  return cached;
}

Value textContent(std::string text) {
  return Value::array({base::sortedObject({{"type", "text"}, {"text", std::move(text)}})});
}

// The tool result for a tool's outcome, the API key hidden in every part of it; a modern
// result carries the members every modern result has. A success with a note tells the
// assistant more in a second text after the result's own.
Value toolResult(const base::Config& config, const base::Result<Value>& outcome, bool modern,
                 const std::string& note) {
  std::vector<std::pair<std::string, Value>> members;
  if (!outcome) {
    members = {{"isError", true},
               {"content", textContent(base::redact(outcome.error().message(), config.APIKey))}};
  } else {
    Value structured = base::redactedValue(config, *outcome);
    base::Result<std::string> text = base::encodeJSON(structured);
    if (!text) {
      structured = base::sortedObject({{"error", "Unable to encode API result"}});
      text = base::encodeJSON(structured);
    }
    Value content = textContent(base::redact(*text, config.APIKey));
    if (!note.empty()) {
      content.push_back(
          base::sortedObject({{"type", "text"}, {"text", base::redact(note, config.APIKey)}}));
    }
    members = {{"isError", false},
               {"content", std::move(content)},
               {"structuredContent", std::move(structured)}};
  }
  return base::sortedObject(modern ? withModern(std::move(members)) : std::move(members));
}

// Output held back while the next request is already at hand: a client that sends many
// requests at once gets their responses in a few large writes, not one small write each.
constexpr std::size_t kHeldOutput = 64 * 1024;

// The server's one way out: whole lines. A response is held only while the server goes on
// at once with a request already read: everything held goes out before the server could wait
// for anything (more input, a tool's work) and whenever kHeldOutput bytes are held.
class Lines {
 public:
  explicit Lines(platform::Writer& out) : out_(out) {}
  ~Lines() { (void)flush(); }

  // Holds a line, given in parts; sends what is held once that is kHeldOutput bytes or more.
  base::Error hold(std::span<const std::string_view> parts) {
    for (std::string_view part : parts) held_ += part;
    held_ += '\n';
    return held_.size() >= kHeldOutput ? flush() : base::Error();
  }
  // Sends a line at once, after those held.
  base::Error write(std::string_view line) {
    if (base::Error err = hold({&line, 1})) return err;
    return flush();
  }
  base::Error flush() {
    if (held_.empty()) return {};
    base::Error err = out_.write(held_);
    held_.clear();
    // A long line's room is given back rather than kept for the rest of the session.
    if (held_.capacity() > 2 * kHeldOutput) held_.shrink_to_fit();
    return err;
  }

 private:
  platform::Writer& out_;
  std::string held_;
};

// The shortest time between two progress notifications of one call.
constexpr platform::Duration kProgressInterval = std::chrono::milliseconds(250);

// The progress of one tool call's transfer, sent as "notifications/progress" with the token
// its request carried: the first report at once, then at most one every kProgressInterval,
// and always the one that completes the transfer; only ever increasing. It lives for the call
// alone, so nothing follows the call's response.
class ProgressNotices : public platform::Progress {
 public:
  ProgressNotices(Lines& lines, platform::Clock& clock, Value token)
      : lines_(lines), clock_(clock), token_(std::move(token)) {}

  void transferred(std::int64_t done, std::optional<std::int64_t> total) override {
    if (broken_ || (sent_ && done <= last_)) return;
    platform::Clock::time_point now = clock_.now();
    const bool complete = total && done >= *total;
    if (sent_ && !complete && now - lastAt_ < kProgressInterval) return;
    Value params = Value::object();
    params["progressToken"] = token_;
    params["progress"] = done;
    if (total) params["total"] = *total;
    Value notice = base::sortedObject(
        {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}});
    base::Result<std::string> text = base::encodeJSON(notice);
    // A stream that cannot be written to shows in the call's response.
    if (!text || lines_.write(std::move(*text))) {
      broken_ = true;
      return;
    }
    sent_ = true;
    last_ = done;
    lastAt_ = now;
  }

 private:
  Lines& lines_;
  platform::Clock& clock_;
  Value token_;
  bool sent_ = false;
  bool broken_ = false;
  std::int64_t last_ = 0;
  platform::Clock::time_point lastAt_;
};

// The progress token of a call's "params._meta", when it is a string or an integer; a call
// without one hears of no progress.
std::optional<Value> progressToken(const RPCRequest& request) {
  if (!request.meta) return std::nullopt;
  std::optional<std::string_view> token = base::lastMember(*request.meta, "progressToken");
  if (!token || token->empty()) return std::nullopt;
  return acceptedID(*token);
}

class Session {
 public:
  Session(const platform::Context& ctx, const base::Config& config, CreditLimit credits,
          Folders folders, Lines& lines)
      : ctx_(ctx),
        config_(config),
        credits_(credits),
        folders_(std::move(folders)),
        lines_(lines) {}

  // The response to one input line, or nothing for a blank line or a notification.
  std::optional<base::Result<Response>> handle(std::string_view line) {
    if (base::trimSpace(line).empty()) return std::nullopt;
    std::optional<std::vector<JSONMember>> members = base::objectMembers(line);
    if (!members) {
      if (base::isJSON(line)) return failure(nullptr, kInvalidRequest, "Invalid Request");
      return failure(nullptr, kParseError, "Parse error");
    }
    RPCRequest request;
    if (!decodeRequest(*members, request)) return failure(nullptr, kParseError, "Parse error");
    if (request.JSONRPC != "2.0" || request.Method.empty() || request.ID == "null") {
      return failure(request.ID ? receivedID(*request.ID) : Value(nullptr), kInvalidRequest,
                     "Invalid Request");
    }
    if (!request.ID) {
      // Modern notifications change nothing: the modern revision keeps no session.
      if (request.Method == "notifications/initialized" && initialized_ && !modern(request)) {
        ready_ = true;
      }
      return std::nullopt;
    }
    std::optional<Value> id = acceptedID(*request.ID);
    if (!id) return failure(nullptr, kInvalidRequest, "Invalid request ID");
    if (std::optional<Envelope> envelope = modern(request)) {
      return dispatchModern(std::move(*id), request, *envelope);
    }
    return dispatchLegacy(std::move(*id), request);
  }

 private:
  // The protocol members of a modern request's "_meta", raw as received.
  struct Envelope {
    std::string_view version;
    std::optional<std::string_view> capabilities;
  };

  // The envelope of a request whose "_meta" names a protocol version: such a request is
  // served under the modern revision.
  static std::optional<Envelope> modern(const RPCRequest& request) {
    if (!request.meta) return std::nullopt;
    std::optional<std::string_view> version = base::lastMember(*request.meta, kMetaVersion);
    if (!version) return std::nullopt;
    return Envelope{*version, base::lastMember(*request.meta, kMetaCapabilities)};
  }

  base::Result<Response> dispatchLegacy(Value id, const RPCRequest& request) {
    const std::string& method = request.Method;
    if (method == "ping") return successText(std::move(id), "{}");
    if (method == "initialize") {
      if (initialized_) return failure(std::move(id), kInvalidRequest, "Already initialized");
      std::optional<std::string> version = protocolVersion(request);
      if (!version) return failure(std::move(id), kInvalidParams, "protocolVersion is required");
      initialized_ = true;
      return success(std::move(id), initializeResult(*version));
    }
    if (method == "tools/list" || method == "tools/call") {
      if (!ready_)
        return failure(std::move(id), kNotInitialized, "Initialize the MCP session first");
      if (method == "tools/list") return successConstant(std::move(id), texts().legacyTools);
      return callTool(std::move(id), request, /*modern=*/false);
    }
    return failure(std::move(id), kMethodNotFound, "Method not found");
  }

  // Every modern request is served on its own: its "_meta" names the revision and the
  // client's capabilities, and nothing of earlier requests counts but the credits that the
  // process has spent, which its credit limit caps in both revisions.
  base::Result<Response> dispatchModern(Value id, const RPCRequest& request,
                                        const Envelope& envelope) {
    std::string version;
    if (!readString(envelope.version, version) || version.empty()) {
      return failure(std::move(id), kInvalidParams,
                     "io.modelcontextprotocol/protocolVersion must be a non-empty string");
    }
    if (version != kModernProtocolVersion) {
      Value data = base::sortedObject({{"supported", supportedVersions()}, {"requested", version}});
      return failure(std::move(id), kUnsupportedVersion, "Unsupported protocol version", &data);
    }
    if (!envelope.capabilities || envelope.capabilities->front() != '{') {
      return failure(std::move(id), kInvalidParams,
                     "io.modelcontextprotocol/clientCapabilities is required");
    }
    const std::string& method = request.Method;
    if (method == "server/discover") return successConstant(std::move(id), texts().discover);
    if (method == "tools/list") {
      // The whole list comes in one reply: no cursor was ever handed out.
      std::optional<std::string_view> cursor =
          request.params ? base::lastMember(*request.params, "cursor") : std::nullopt;
      if (cursor && *cursor != "null")
        return failure(std::move(id), kInvalidParams, "Invalid cursor");
      return successConstant(std::move(id), texts().modernTools);
    }
    if (method == "tools/call") return callTool(std::move(id), request, /*modern=*/true);
    return failure(std::move(id), kMethodNotFound, "Method not found");
  }

  // The protocol version of "initialize" parameters, when it is a non-empty string.
  static std::optional<std::string> protocolVersion(const RPCRequest& request) {
    if (!request.params) return std::nullopt;
    static constexpr std::string_view kFields[] = {"protocolVersion"};
    std::string version;
    for (const JSONMember& m : *request.params) {
      if (base::fieldFor(m.name, kFields) && !readString(m.value, version)) return std::nullopt;
    }
    if (version.empty()) return std::nullopt;
    return version;
  }

  base::Result<Response> callTool(Value id, const RPCRequest& request, bool modernResult) {
    static constexpr std::string_view kFields[] = {"name", "arguments"};
    std::string name;
    std::string_view arguments;
    bool ok = request.params.has_value();
    static const std::vector<JSONMember> kNone;
    for (const JSONMember& m : request.params ? *request.params : kNone) {
      std::optional<std::size_t> field = base::fieldFor(m.name, kFields);
      if (field == 0u) {
        ok = readString(m.value, name) && ok;
      } else if (field == 1u) {
        arguments = m.value;
      }
    }
    if (!ok || name.empty()) {
      return failure(std::move(id), kInvalidParams, "Tool name and valid arguments are required");
    }
    const Tool* tool = findTool(name);
    if (tool == nullptr) {
      return failure(std::move(id), kInvalidParams, "Unknown PDF tool");
    }
    // A tool may take minutes: the responses before it go out first.
    if (base::Error err = lines_.flush()) return err;
    base::Result<Value> outcome = run(*tool, arguments, progressToken(request));
    std::string note = outcome && tool->note != nullptr ? tool->note(*outcome) : "";
    return success(std::move(id), toolResult(config_, outcome, modernResult, note));
  }

  // A spending tool runs only while the session's credit limit allows; each tool counts what
  // the service accepted of it, or may have, and a folder's fix spends only what is left. A
  // call that carries a progress token hears of its progress.
  base::Result<Value> run(const Tool& tool, std::string_view arguments,
                          std::optional<Value> token) {
    if (tool.hints == Hints::kSpending) {
      if (base::Error refused = credits_.refusal()) return refused;
    }
    std::optional<ProgressNotices> notices;
    if (token) notices.emplace(lines_, ctx_.os().clock, std::move(*token));
    const platform::Context ctx = ctx_.withProgress(notices ? &*notices : nullptr);
    Allowance allowance{credits_, folders_};
    return toolCall(ctx, config_, tool, arguments, allowance);
  }

  const platform::Context& ctx_;
  const base::Config& config_;
  bool initialized_ = false;  // an "initialize" has been answered with a result
  bool ready_ = false;        // and "notifications/initialized" has come since
  CreditLimit credits_;       // for the whole process, in either revision
  const Folders folders_;
  Lines& lines_;
};

}  // namespace

base::Error serveMCP(const platform::Context& ctx, const base::Config& config, platform::Reader& in,
                     platform::Writer& out, const std::vector<std::string>& folders) {
  // A malformed limit or folder stops the server before it reads anything.
  base::Result<CreditLimit> credits = CreditLimit::fromEnv(ctx.os().env);
  if (!credits) return base::Error(base::redact(credits.error().message(), config.APIKey));
  base::Result<Folders> allowed = Folders::from(ctx.os().env, folders);
  if (!allowed) return base::Error(base::redact(allowed.error().message(), config.APIKey));
  LineReader lines(in);
  Lines output(out);
  Session session(ctx, config, *credits, std::move(*allowed), output);
  for (bool first = true;; first = false) {
    // Nothing waits behind a read that may block.
    if (!lines.holdsLine()) {
      if (base::Error err = output.flush()) return err;
    }
    base::Result<std::optional<std::string_view>> line = lines.next();
    if (!line) return line.error();
    if (!*line) return output.flush();
    // Windows PowerShell 5.1 begins what it pipes to a program with a UTF-8 byte order mark.
    if (first) **line = base::withoutByteOrderMark(**line);
    std::optional<base::Result<Response>> reply = session.handle(**line);
    if (!reply) continue;
    if (!*reply) {
      (void)output.flush();
      return reply->error();
    }
    base::Result<std::string> id = base::encodeJSON((*reply)->id);
    if (!id) {
      (void)output.flush();
      return id.error();
    }
    const std::string_view parts[] = {
        "{\"jsonrpc\":\"2.0\",\"id\":", *id, ",\"", (*reply)->kind, "\":", (*reply)->body(), "}"};
    if (base::Error err = output.hold(parts)) return err;
  }
}

}  // namespace mcp
