/*
 * Runs sessions of mcp::serveMCP over in-memory streams and compares what they write, mostly byte
 * for byte, so the order of JSON members and the escaping are part of what is checked. In
 * ServeMCPTest, serveText runs one session on raw input, serve feeds it a list of lines, and
 * serveReady puts the handshake in front and drops its answer; each call is a new session on the
 * fixture's one platform and configuration. Other tests put in their own readers, writers or
 * transports to watch when the server reads, writes and calls the service. ProgressTest adds a
 * fake clock that moves with each piece transferred, which makes the progress notices exact.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fakes.h"
#include "support/streams.h"

namespace {

using testsupport::OfflinePlatform;

// The tests of redaction spell this text out again inside their raw JSON, so a change here has to
// be made there too, or the server would find no key to mask.
constexpr const char* kKey = "sk-test-7f3a";
// Its id 1 and its version are what kInitializeResult answers to; the two constants change
// together.
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
// Without an id this is a notification, which gets no answer line: a handshake of two input lines
// therefore yields one output line.
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// The server's identity as every answer that names it has it: its names, its version and its
// icon, an SVG of the bundle's picture as data.
#define SERVER_INFO                                                                                \
  R"({"icons":[{"mimeType":"image/svg+xml","sizes":["any"],"src":"data:image/svg+xml;base64,)"     \
  "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHZpZXdCb3g9IjAgMCA1MTIgNTEyIj48cmVjdCB4PS" \
  "IyNCIgeT0iMjQiIHdpZHRoPSI0NjQiIGhlaWdodD0iNDY0IiByeD0iOTYiIGZpbGw9IiMyNDU2YTYiLz48cGF0aCBkPSJN" \
  "MTM2IDk2SDMwNEwzNzYgMTY4VjQxNkgxMzZaIiBmaWxsPSIjZmZmIi8+"                                       \
  "PHBhdGggZD0iTTMwNCA5NlYxNjhIMzc2WiIgZmlsbD0iI2M4ZDZlYyIvPjxnIGZpbGw9IiNhOGI2Y2MiPjxyZWN0IHg9Ij" \
  "E3MiIgeT0iMTY4IiB3aWR0aD0iMTU4IiBoZWlnaHQ9IjE0IiByeD0iNyIvPjxyZWN0IHg9IjE3MiIgeT0iMjA4IiB3aWR0" \
  "aD0iMTU4IiBoZWlnaHQ9IjE0IiByeD0iNyIvPjxyZWN0IHg9IjE3MiIgeT0iMjQ4IiB3aWR0aD0iMTA4IiBoZWlnaHQ9Ij" \
  "E0IiByeD0iNyIvPjwvZz48cGF0aCBkPSJNMTk2IDMxOEwyNDYgMzY2TDMzNCAyNTIiIGZpbGw9Im5vbmUiIHN0cm9rZT0i" \
  "IzJlOWU1YiIgc3Ryb2tlLXdpZHRoPSIzNCIgc3Ryb2tlLWxpbmVjYXA9InJvdW5kIiBzdHJva2UtbGluZWpvaW49InJvdW" \
  "5kIi8+PC9zdmc+"                                                                                 \
  R"("}],"name":"tagmend","title":"tagmend PDF remediation","version":"0.2.0"})"
// A macro and not a constant, so that the compiler can join it to the literals around it. It lands
// inside a quoted JSON string as it stands, so a quote, backslash or line break in the text would
// have to be escaped for JSON as well.
#define INSTRUCTIONS                                                                           \
  "PDF tools use organization credits. Submit reserves one credit; rejected final results "    \
  "return it. Review artifacts require human review. Follow a submitted or retried job with "  \
  "wait_for_pdf_job, calling it again until the job is completed, failed or "                  \
  "needs_human_review. For a whole folder, see what it needs with plan_pdf_folder, then call " \
  "fix_pdf_folder again and again until it says the folder is finished."
// The members of the result stand in alphabetical order, as the server writes them; since whole
// lines are compared, another order of the same members would fail.
constexpr const char* kInitializeResult =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" INSTRUCTIONS
    R"(","protocolVersion":"2025-11-25","serverInfo":)" SERVER_INFO "}}";
// The answer when a line is valid JSON but gives no id to echo: it is no object, or its id is null
// or absent.
constexpr const char* kInvalidRequestNull =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
// The id is null even where the line holds a readable one, because a line that fails to parse is
// refused as a whole.
constexpr const char* kParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
// For a request that is otherwise valid but whose id is neither a string nor a 64-bit integer; the
// id is not echoed.
constexpr const char* kInvalidID =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request ID"}})";
// One message stands for both causes, a line over the limit and a failed read, so the tests of
// either compare against it.
constexpr const char* kInputError = "MCP input exceeded 1 MB or could not be read";

// A final line feed adds no empty line, so "a\nb\n" and "a\nb" both give two lines, while a blank
// line in the middle is kept as an empty string. Empty text gives no lines at all.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // An unfinished last line counts as ending with the text; start then moves past the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The last line gets its line feed too. Tests that need input ending without one build the text
// themselves and go through serveText or their own reader.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The text written; no write may end inside a line.
class LinesWriter : public testsupport::StringWriter {
 public:
  // An empty write fails this check as well, since it does not end in a line feed. The data is
  // passed on even after a failure, so the test can still compare the whole output.
  base::Error write(std::string_view data) override {
    EXPECT_TRUE(data.ends_with('\n')) << "a write ends inside a line: " << data;
    return StringWriter::write(data);
  }
};

// A session over string streams with an offline platform and a configured key.
class ServeMCPTest : public ::testing::Test {
 protected:
  // Both values are needed by later expectations: the key for the masking, and the address as the
  // start of the URL that a usage call is expected to ask for.
  ServeMCPTest() {
    config.APIKey = kKey;
    config.BaseURL = "http://127.0.0.1:9/api/v1";
  }

  // The response lines for the raw input, and the loop's outcome in *err.
  std::vector<std::string> serveText(const std::string& input, base::Error* err = nullptr) {
    // The reader runs out after the input, and that end of input is what makes serveMCP return.
    testsupport::StringReader in(input);
    LinesWriter out;
    platform::Context ctx = platform::Context::background(offline.os);
    base::Error result = mcp::serveMCP(ctx, config, in, out);
    // A caller that passes err judges the outcome itself; for the others an error fails the test
    // here, so they need not look at it.
    if (err != nullptr) {
      *err = result;
    } else {
      EXPECT_FALSE(result) << result.message();
    }
    return splitLines(out.text());
  }

  // A new session for each call: no handshake state carries over from one call to the next.
  std::vector<std::string> serve(const std::vector<std::string>& lines) {
    return serveText(joinLines(lines));
  }

  // The response lines after a completed handshake.
  std::vector<std::string> serveReady(const std::vector<std::string>& lines) {
    // The answer to kInitialize comes first and is erased, so callers see just the answers to
    // their own lines. It is not compared here.
    std::vector<std::string> input = {kInitialize, kInitialized};
    input.insert(input.end(), lines.begin(), lines.end());
    std::vector<std::string> out = serve(input);
    EXPECT_FALSE(out.empty());
    // Erasing from an empty vector would be undefined behaviour, and the expectation above does
    // not stop the function.
    if (!out.empty()) out.erase(out.begin());
    return out;
  }

  // Shared by all sessions of one test, so its record of sent requests adds up: one check at the
  // end of a test covers every session before it.
  OfflinePlatform offline;
  base::Config config;
};

// Ping is answered before any handshake, while tools/list is refused with the request's own id,
// here a string.
TEST_F(ServeMCPTest, WritesTheDocumentedLines) {
  EXPECT_EQ(std::vector<std::string>({R"({"jsonrpc":"2.0","id":7,"result":{}})"}),
            serve({R"({"jsonrpc":"2.0","id":7,"method":"ping"})"}));
  EXPECT_EQ(std::vector<std::string>({kParseError}), serve({"this is not JSON"}));
  EXPECT_EQ(std::vector<std::string>({kInitializeResult}), serve({kInitialize}));
  EXPECT_EQ(
      std::vector<std::string>(
          {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32002,"message":"Initialize the MCP session first"}})"}),
      serve({R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"}));
}

// Three kinds of refusal are kept apart: JSON that is no object, lines that do not parse into a
// message, and messages with a wrong version or method, whose id can still be echoed.
TEST_F(ServeMCPTest, RefusesMalformedMessages) {
  struct Case {
    std::string line;
    std::string want;
  };
  // A member of the wrong type is a parse error with a null id, but null counts as missing:
  // "jsonrpc":2 gives -32700, "jsonrpc":null gives -32600 with id 3. The 600 nested arrays show a
  // limit on depth, for the version "1.0" in the same line would otherwise lead to Invalid
  // Request. An echoed id is written compactly, so {"b": [1, true]} comes back without its spaces.
  const Case cases[] = {
      {"[]", kInvalidRequestNull},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequestNull},
      {"5", kInvalidRequestNull},
      {R"("ping")", kInvalidRequestNull},
      {"null", kInvalidRequestNull},
      {" true ", kInvalidRequestNull},
      {"{", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", kParseError},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", kParseError},
      {R"({"jsonrpc":true,"id":1,"method":"ping"})", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":{}})", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":["ping"]})", kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", kParseError},
      {(std::string(R"({"jsonrpc":"1.0","method":"ping","id":)") + std::string(600, '[') +
        std::string(600, ']') + "}"),
       kParseError},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":""})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":null,"id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":{"b": [1, true]},"method":null})",
       R"({"jsonrpc":"2.0","id":{"b":[1,true]},"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequestNull},
      {R"({"jsonrpc":"2.0"})", kInvalidRequestNull},
      {R"({"jsonrpc":"2.0","id":1,"method":"PING"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(std::vector<std::string>({c.want}), serve({c.line}));
  }
}

// Duplicates are found after the case is ignored and escapes are resolved, so "id":1 followed by
// "ID":"late" answers "late". Unknown members are skipped, and ping does not mind params that are
// a number.
TEST_F(ServeMCPTest, ReadsMembersByNameWithoutCaseAndKeepsTheLaterDuplicate) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {R"({"JSONRPC":"2.0","Id":3,"METHOD":"ping","Params":7})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"ID":"late","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"late","result":{}})"},
      {R"({"jsonrpc":"2.0","\u0069d":4,"method":"pi\u006eg","extra":[1,{"x":null}]})",
       R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"nope","method":"ping"})",
       R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {" \t{ \"jsonrpc\" : \"2.0\" , \"id\" : 6 , \"method\" : \"ping\" } ",
       R"({"jsonrpc":"2.0","id":6,"result":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(std::vector<std::string>({c.want}), serve({c.line}));
  }
}

// A number is judged by how it is written and not by its value: 1.0 and 1e3 are refused although
// they are whole, and -0 comes back as -0. Such an id is refused here because the rest of the
// request is valid; in RefusesMalformedMessages an object id is echoed, since there the bad method
// is reported first.
TEST_F(ServeMCPTest, EchoesStringAndInt64IDsAndRefusesOthers) {
  struct Case {
    const char* id;
    const char* want;  // the id written back, or nullptr for a refusal
  };
  const Case cases[] = {
      {R"("abc")", R"("abc")"},
      {R"("")", R"("")"},
      {R"("a<b>&\u2028")", R"("a\u003cb\u003e\u0026\u2028")"},
      {"42", "42"},
      {"-7", "-7"},
      {"0", "0"},
      {"-0", "-0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", nullptr},
      {"-9223372036854775809", nullptr},
      {"123456789012345678901234567890", nullptr},
      {"1.5", nullptr},
      {"1.0", nullptr},
      {"1e3", nullptr},
      {"1E3", nullptr},
      {"true", nullptr},
      {"false", nullptr},
      {"{}", nullptr},
      {"[1]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The id is put in as raw JSON text: building it through a number type would lose -0 and the
    // values beyond 64 bits before the server saw them.
    std::string line = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + c.id + "}";
    std::string want = c.want == nullptr
                           ? std::string(kInvalidID)
                           : std::string(R"({"jsonrpc":"2.0","id":)") + c.want + R"(,"result":{}})";
    EXPECT_EQ(std::vector<std::string>({want}), serve({line}));
  }
}

// Each state is reached by its input prefix; the table gives the answer to one more line.
TEST_F(ServeMCPTest, FollowsTheHandshakeStates) {
  // The three states in the order a client goes through them: nothing sent, initialize answered,
  // and the notification received after that answer.
  const std::vector<std::string> kNew = {};
  const std::vector<std::string> kInitializedState = {kInitialize};
  const std::vector<std::string> kReady = {kInitialize, kInitialized};
  const std::string notReady =
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32002,"message":"Initialize the MCP session first"}})";
  const std::string already =
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Already initialized"}})";
  const std::string listLine = R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})";
  // The job id "a/b" is refused by the tool itself, so the call shows that it got past the
  // handshake without needing a service.
  const std::string callLine =
      R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_pdf_job","arguments":{"job_id":"a/b"}}})";
  const std::string callResult =
      R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"invalid job ID","type":"text"}],"isError":true}})";
  // The state is a label for the trace; what really sets the state is the prefix.
  struct Case {
    const char* state;
    std::vector<std::string> prefix;
    std::string line;
    std::string want;
  };
  // The order of the handshake counts: kInitialized sent ahead of kInitialize is ignored, so
  // tools/list is still refused until another one follows. A repeated kInitialized changes
  // nothing. A second initialize gets "Already initialized" even without params or with an array
  // for them, so the state is looked at before the params.
  const Case cases[] = {
      {"new", kNew, R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {"new", kNew, listLine, notReady},
      {"new", kNew, callLine, notReady},
      {"new", {kInitialized}, listLine, notReady},
      {"new", {kInitialized, kInitialize}, listLine, notReady},
      {"initialized", kInitializedState, R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {"initialized", kInitializedState,
       R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       already},
      {"initialized", kInitializedState, R"({"jsonrpc":"2.0","id":9,"method":"initialize"})",
       already},
      {"initialized", kInitializedState, listLine, notReady},
      {"initialized", kInitializedState, callLine, notReady},
      {"ready", kReady, R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":9,"result":{}})"},
      {"ready", kReady, R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":[]})", already},
      {"ready", kReady, callLine, callResult},
      {"ready", {kInitialized, kInitialize, kInitialized}, callLine, callResult},
      {"ready", {kInitialize, kInitialized, kInitialized}, callLine, callResult},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + ": " + c.line);
    std::vector<std::string> input = c.prefix;
    input.push_back(c.line);
    std::vector<std::string> out = serve(input);
    // Stops here when nothing was written, because back() on an empty vector is undefined
    // behaviour.
    ASSERT_FALSE(out.empty());
    // The lines of the prefix may be answered too, so the answer to the line under test is the
    // last one.
    EXPECT_EQ(c.want, out.back());
  }
  // The list is long, so only its start is compared, apart from the table.
  std::vector<std::string> ready = serveReady({listLine});
  ASSERT_EQ(1u, ready.size());
  EXPECT_EQ(
      0u, ready[0].rfind(R"({"jsonrpc":"2.0","id":9,"result":{"tools":[{"name":"submit_pdf",)", 0));
}

// A refused initialize leaves the session new; otherwise the second one would get "Already
// initialized" in place of a result.
TEST_F(ServeMCPTest, RefusesInitializeWithoutUsableVersionAndAllowsARetry) {
  const char* unusable[] = {
      R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":null})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":["2025-11-25"]})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":""}})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":null}})",
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":20251125}})",
  };
  const std::string refusal =
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"protocolVersion is required"}})";
  for (const char* line : unusable) {
    SCOPED_TRACE(line);
    // The second line also spells protocolVersion in capitals and asks for an unknown version,
    // which is answered with the newest legacy one: that is why its answer equals
    // kInitializeResult, with the same id 1.
    std::vector<std::string> out = serve(
        {line,
         R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"PROTOCOLVERSION":"1999-01-01","capabilities":{"x":1}}})"});
    EXPECT_EQ(std::vector<std::string>({refusal, kInitializeResult}), out);
  }
}

// The version must match exactly: "2025-06-18 " with a space at its end counts as unknown.
// 2026-07-28 is served, but through "_meta" and not through initialize, so asking for it here
// gives 2025-11-25.
TEST_F(ServeMCPTest, AnswersTheLegacyVersionAskedForOrTheNewest) {
  struct Case {
    const char* asked;
    const char* answered;
  };
  const Case cases[] = {
      {"2025-11-25", "2025-11-25"},  {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"},  {"1999-01-01", "2025-11-25"}, {"2026-07-28", "2025-11-25"},
      {"2025-06-18 ", "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::string want = kInitializeResult;
    // The first match is the protocolVersion, as neither the capabilities nor the instructions
    // ahead of it hold a date; 10 is the length of such a date.
    want.replace(want.find("2025-11-25"), 10, c.answered);
    EXPECT_EQ(
        std::vector<std::string>({want}),
        serve(
            {std::string(
                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
             c.asked + R"("}})"}));
  }
}

// A request of the modern revision: its method, id and params with a "_meta" envelope.
std::string modern(
    const std::string& method, const std::string& params = "",
    const std::string& meta =
        R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{})") {
  // Both params and meta are the text of members without braces around them. The brace added here
  // closes "_meta", and the two at the return close the params and the request.
  std::string line =
      R"({"jsonrpc":"2.0","id":8,"method":")" + method + R"(","params":{"_meta":{)" + meta + "}";
  // The comma depends on there being params, since a trailing comma would turn the line into a
  // parse error.
  if (!params.empty()) line += "," + params;
  return line + "}}";
}

// Stands first in each modern result below because the members are sorted by byte and "_" comes
// before the lower-case letters.
constexpr const char* kServerMeta =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":)" SERVER_INFO "}";

// A protocolVersion inside "_meta" is what makes a request modern. Without it the same method
// falls under the handshake rules, as the last two cases show, and with it the legacy methods ping
// and initialize are not found.
TEST_F(ServeMCPTest, ServesModernRequestsWithoutHandshake) {
  // The modern version first, then the legacy ones from new to old. The list appears both in the
  // discovery result and in the data of the version error, so the two must agree.
  const std::string supported =
      R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])";
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // the whole response, or its start when it ends in "..."
  };
  // A legacy version in the envelope is refused with -32022 although the list of supported
  // versions names it: those are reached by the handshake alone. A version that is a number gives
  // -32602 instead, and so do capabilities that are missing or null.
  const Case cases[] = {
      {"discover", modern("server/discover"),
       std::string(R"({"jsonrpc":"2.0","id":8,"result":{)") + kServerMeta +
           R"(,"cacheScope":"public","capabilities":{"tools":{"listChanged":false}},"instructions":")" INSTRUCTIONS
           R"(","resultType":"complete","supportedVersions":)" +
           supported + R"(,"ttlMs":3600000}})"},
      {"tool list", modern("tools/list"),
       std::string(R"({"jsonrpc":"2.0","id":8,"result":{)") + kServerMeta +
           R"(,"cacheScope":"public","resultType":"complete","tools":[{"name":"submit_pdf","title":"Submit PDF for remediation",...)"},
      {"tool list without cursor", modern("tools/list", R"("cursor":null)"),
       std::string(R"({"jsonrpc":"2.0","id":8,"result":{)") + kServerMeta + "..."},
      {"tool list with a cursor never given", modern("tools/list", R"("cursor":"c1")"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid cursor"}})"},
      {"tool call", modern("tools/call", R"("name":"get_pdf_job","arguments":{"job_id":"a/b"})"),
       std::string(R"({"jsonrpc":"2.0","id":8,"result":{)") + kServerMeta +
           R"(,"content":[{"text":"invalid job ID","type":"text"}],"isError":true,"resultType":"complete"}})"},
      {"unknown tool", modern("tools/call", R"("name":"Submit_PDF")"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Unknown PDF tool"}})"},
      {"unsupported version",
       modern(
           "tools/list", "",
           R"("io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{})"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2027-01-01","supported":)" +
           supported + "}}}"},
      {"a legacy version in the envelope",
       modern(
           "server/discover", "",
           R"("io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{})"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2025-11-25","supported":)" +
           supported + "}}}"},
      {"no capabilities",
       modern("server/discover", "", R"("io.modelcontextprotocol/protocolVersion":"2026-07-28")"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"io.modelcontextprotocol/clientCapabilities is required"}})"},
      {"capabilities not an object",
       modern(
           "server/discover", "",
           R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":null)"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"io.modelcontextprotocol/clientCapabilities is required"}})"},
      {"a version that is no text",
       modern(
           "server/discover", "",
           R"("io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{})"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"io.modelcontextprotocol/protocolVersion must be a non-empty string"}})"},
      {"ping is gone", modern("ping"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
      {"so is the handshake", modern("initialize", R"("protocolVersion":"2025-11-25")"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
      {"a _meta without a version is legacy",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"_meta":{"progressToken":1}}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32002,"message":"Initialize the MCP session first"}})"},
      {"discovery without _meta is legacy",
       R"({"jsonrpc":"2.0","id":8,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> out = serve({c.line});
    ASSERT_EQ(1u, out.size());
    // Checking the size first keeps size() - 3 from wrapping around on a shorter text. With the
    // dots, the rest of the text must be the start of the response; without them, the whole
    // response must match.
    if (c.want.size() > 3 && c.want.compare(c.want.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(0u, out[0].rfind(c.want.substr(0, c.want.size() - 3), 0)) << out[0];
    } else {
      EXPECT_EQ(c.want, out[0]);
    }
  }
  // Even the tool call sent nothing: the job id is refused before any request goes out.
  EXPECT_TRUE(offline.http.sent().empty());
}

// The modern form of notifications/initialized does not finish a legacy handshake, and the modern
// tools/list between the two does not either, so the legacy request at the end is still refused.
TEST_F(ServeMCPTest, ModernRequestsLeaveTheHandshakeAlone) {
  const std::string notReady =
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32002,"message":"Initialize the MCP session first"}})";
  const std::string modernNotification =
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  std::vector<std::string> out = serve({kInitialize, modernNotification, modern("tools/list"),
                                        R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"});
  // Four lines go in and three come out, the notification having no answer.
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(kInitializeResult, out[0]);
  EXPECT_EQ(0u, out[1].rfind(R"({"jsonrpc":"2.0","id":8,"result":{"_meta")", 0));
  EXPECT_EQ(notReady, out[2]);
  // The same list in both revisions.
  std::vector<std::string> legacy =
      serveReady({R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"});
  ASSERT_EQ(1u, legacy.size());
  // Cuts out the array from its first "[{" to its last "}]"; the 2 takes in those last two
  // characters. The results around the lists differ, so only the lists can be compared.
  std::string tools =
      legacy[0].substr(legacy[0].find("[{"), legacy[0].rfind("}]") - legacy[0].find("[{") + 2);
  EXPECT_NE(std::string::npos, out[1].find(tools));
}

// Having no id decides it, not the method: even initialize, ping and tools/call stay without an
// answer or an error.
TEST_F(ServeMCPTest, NeverAnswersNotifications) {
  EXPECT_TRUE(
      serve({kInitialized,
             R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"x"}})",
             R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","method":"tools/list"})",
             R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"get_pdf_usage"}})",
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"})
          .empty());
  EXPECT_TRUE(offline.http.sent().empty());
  // The "initialize" notification changed nothing: a request still succeeds.
  EXPECT_EQ(std::vector<std::string>({kInitializeResult}),
            serve({R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"x"}})",
                   kInitialize}));
  // The other way round, an id makes a request of a notification's name, and as a request that
  // method does not exist.
  EXPECT_EQ(
      std::vector<std::string>(
          {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})"}),
      serve({R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})"}));
}

// A line holding just a no-break space, the bytes C2 A0, counts as blank as well. The last ping
// has no line feed and is still served, since the end of the input ends a line.
TEST_F(ServeMCPTest, SkipsBlankLinesAndReadsLineEndings) {
  EXPECT_TRUE(serveText("\n   \t\n\r\n \xC2\xA0\n").empty());
  EXPECT_EQ(std::vector<std::string>({R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                      R"({"jsonrpc":"2.0","id":2,"result":{}})"}),
            serveText("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\r\n"
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}"));
}

// Windows PowerShell 5.1 puts a UTF-8 byte order mark before what it pipes: one at the very
// start of the input is not part of the first message, anywhere else it is.
TEST_F(ServeMCPTest, SkipsOneByteOrderMarkAtTheStartOnly) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string pong1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string pong2 = R"({"jsonrpc":"2.0","id":2,"result":{}})";
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // A mark alone on the first line leaves a blank line, which is skipped, so the ping after it is
  // answered. A space before the mark, or a second mark after the first, stays part of the message
  // and makes it a parse error.
  const Case cases[] = {
      {bom + ping1 + "\n" + ping2 + "\n", {pong1, pong2}},
      {bom + kInitialize + "\r\n", {kInitializeResult}},
      {bom + "\n" + ping1 + "\n", {pong1}},
      {ping1 + "\n" + bom + ping2 + "\n", {pong1, kParseError}},
      {bom + bom + ping1 + "\n", {kParseError}},
      {" " + bom + ping1 + "\n", {kParseError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.want, serveText(c.input));
  }
}

// Two kinds of failure: a missing or unknown tool name is a protocol error with -32602, while
// arguments that the tool refuses give a normal result with isError true. Tool names keep their
// case, so Submit_PDF is unknown, although the members NAME and Arguments are read without regard
// to it.
TEST_F(ServeMCPTest, ServesTools) {
  struct Case {
    const char* params;
    const char* want;
  };
  const Case cases[] = {
      {R"({"name":"Submit_PDF"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown PDF tool"}})"},
      {R"({"name":""})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Tool name and valid arguments are required"}})"},
      {R"({"name":null})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Tool name and valid arguments are required"}})"},
      {R"({"name":5})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Tool name and valid arguments are required"}})"},
      {R"(["get_pdf_usage"])",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Tool name and valid arguments are required"}})"},
      {R"({"name":"get_pdf_usage","arguments":[1]})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"tool arguments must be an object of strings","type":"text"}],"isError":true}})"},
      {R"({"NAME":"get_pdf_job","Arguments":{"job_id":"a/b"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"invalid job ID","type":"text"}],"isError":true}})"},
      // The key appears in the failure's text only as the marker.
      {R"({"name":"get_pdf_usage","arguments":{"x-sk-test-7f3a":"1"}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"unexpected argument \"x-[REDACTED]\"","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string line =
        std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":)") + c.params + "}";
    EXPECT_EQ(std::vector<std::string>({c.want}), serveReady({line}));
  }
  EXPECT_EQ(
      std::vector<std::string>(
          {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Tool name and valid arguments are required"}})"}),
      serveReady({R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})"}));
  // Every case, the usage calls with bad arguments included, was refused before anything went to
  // the service.
  EXPECT_TRUE(offline.http.sent().empty());
}

// A service that cannot be reached does not end the session: the failure becomes the text of the
// tool's result, and the ping after it is answered as usual.
TEST_F(ServeMCPTest, ReportsAFailedServiceCallAsToolError) {
  std::vector<std::string> out = serveReady(
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_pdf_usage"}})",
       R"({"jsonrpc":"2.0","id":6,"method":"ping"})"});
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(0u, out[0].rfind(R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":")", 0));
  EXPECT_NE(std::string::npos, out[0].find("connection refused"));
  EXPECT_NE(std::string::npos, out[0].find(R"("type":"text"}],"isError":true}})"));
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":6,"result":{}})", out[1]);
  // Exactly one request: the refused connection is not tried again for this call.
  ASSERT_EQ(1u, offline.http.sent().size());
  EXPECT_EQ("http://127.0.0.1:9/api/v1/usage", offline.http.sent()[0].url);
}

// A platform whose transport answers every request with one job record.
struct JobPlatform {
  // The callback holds its own copy of the body, so the argument need not outlive the constructor.
  explicit JobPlatform(std::string body)
      : http([body](const platform::HttpRequest&) { return std::make_pair(200, body); }) {}
  // Members are built in the order they are declared: files needs random, and os needs all the
  // others, so os has to stay last.
  platform::SystemRandom random;
  platform::RealFiles files{random};
  testsupport::FakeEnv env;
  platform::RealClock clock;
  testsupport::FakeHttp http;
  platform::Platform os{files, env, clock, http, random};
};

// The match is exact and takes case into account: of the two texts that stand side by side, the
// first becomes [REDACTED] and sK-TEST-7f3a stays. The key must be gone from both places that
// carry the result, the JSON held as text and the structuredContent.
TEST_F(ServeMCPTest, HidesTheKeyInSuccessfulToolResults) {
  JobPlatform service(
      R"({"job_id":"j1","status":"failed","error":"rejected sk-test-7f3a twice: sk-test-7f3asK-TEST-7f3a","retry_available":false,"pages":2})");
  testsupport::StringReader in(joinLines(
      {kInitialize, kInitialized,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"get_pdf_job","arguments":{"job_id":"j1"}}})"}));
  testsupport::StringWriter out;
  platform::Context ctx = platform::Context::background(service.os);
  ASSERT_FALSE(mcp::serveMCP(ctx, config, in, out));
  std::vector<std::string> lines = splitLines(out.text());
  // The initialize result and the tool's answer; the notification between them adds no line.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"{\"error\":\"rejected [REDACTED] twice: [REDACTED]sK-TEST-7f3a\",\"job_id\":\"j1\",\"pages\":2,\"retry_available\":false,\"status\":\"failed\"}","type":"text"}],"isError":false,"structuredContent":{"error":"rejected [REDACTED] twice: [REDACTED]sK-TEST-7f3a","job_id":"j1","pages":2,"retry_available":false,"status":"failed"}}})",
      lines[1]);
}

// Pads a ping with spaces before its closing brace, where JSON allows them, so the message means
// the same at any length. The bare line has 40 bytes and length must not be below that, or the
// unsigned subtraction wraps around; 50, for example, adds 10 spaces.
std::string pingOfLength(std::size_t length) {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  line.insert(line.size() - 1, length - line.size(), ' ');
  return line;
}

// The limit of 1,048,576 bytes takes in the line ending: 1,048,575 bytes and a line feed fit, and
// with CR LF the message itself may have one byte less.
TEST_F(ServeMCPTest, ServesLinesUpTo1MiBWithTheirLineEnding) {
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // Begins with the line feed that ends the line before it, so a case can put a CR in between.
  const std::string next = "\n" + pingOfLength(50);
  const std::size_t kLimit = 1 << 20;
  struct Case {
    const char* name;
    std::string input;  // after one short line
    std::size_t answers;
    bool fits;
  };
  // The answers include the one to the short line sent first: three when the long line and the
  // ping after it are both served, two when the long line is the last. Beyond the limit there is
  // one, as the session ends there and the ping behind is not read. A last line of the full limit
  // is refused even without a line feed.
  const Case cases[] = {
      {"longest line", pingOfLength(kLimit - 1) + next, 3, true},
      {"longest line with CR LF", pingOfLength(kLimit - 2) + "\r" + next, 3, true},
      {"longest last line", pingOfLength(kLimit - 1), 2, true},
      {"one byte more", pingOfLength(kLimit) + next, 1, false},
      {"one byte more with CR LF", pingOfLength(kLimit - 1) + "\r" + next, 1, false},
      {"one byte more at the end", pingOfLength(kLimit), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    std::vector<std::string> out = serveText(pingOfLength(100) + "\n" + c.input, &err);
    if (c.fits) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(kInputError, err.message());
    }
    // All the pings carry id 1, so their answers are the same line and counting them is enough.
    EXPECT_EQ(std::vector<std::string>(c.answers, pong), out);
  }
}

// A reader that hands out the input a few bytes at a time, then fails or ends.
class TrickleReader : public platform::Reader {
 public:
  TrickleReader(std::string data, std::size_t step, bool failAtEnd)
      : data_(std::move(data)), step_(step), failAtEnd_(failAtEnd) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    // The failure comes once all the data is handed out. Without it, the same point falls through
    // to a take of 0, which is how a reader reports the end of the input.
    if (pos_ == data_.size() && failAtEnd_) return base::Error("read standard input: I/O error");
    // Bounded by the caller's room, by the step and by what is left, so neither the buffer nor the
    // data is overrun.
    std::size_t take = std::min({n, step_, data_.size() - pos_});
    data_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t step_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
};

// The third ping has no line feed, which makes the two endings differ: a proper end of input
// completes the line and it is answered, while a failed read leaves it unanswered. The first two
// are answered either way.
TEST_F(ServeMCPTest, AssemblesLinesFromPartialReadsAndStopsOnAFailedRead) {
  const std::string input = joinLines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                       R"({"jsonrpc":"2.0","id":2,"method":"ping"})"}) +
                            R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  // One byte splits every line, 3 splits them at uneven places, and 4096 is more than the whole
  // input.
  for (std::size_t step : {1, 3, 4096}) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(testing::Message() << "step " << step << (fail ? ", failing" : ""));
      TrickleReader in(input, step, fail);
      testsupport::StringWriter out;
      platform::Context ctx = platform::Context::background(offline.os);
      base::Error err = mcp::serveMCP(ctx, config, in, out);
      std::string want = R"({"jsonrpc":"2.0","id":1,"result":{}})"
                         "\n"
                         R"({"jsonrpc":"2.0","id":2,"result":{}})"
                         "\n";
      if (fail) {
        EXPECT_EQ(kInputError, err.message());
      } else {
        EXPECT_FALSE(err);
        want += R"({"jsonrpc":"2.0","id":3,"result":{}})"
                "\n";
      }
      EXPECT_EQ(want, out.text());
    }
  }
}

// Hands out one chunk per read and notes, at each read, how many lines had been written.
class ChunkReader : public platform::Reader {
 public:
  // Keeps a reference to the writer, which must therefore outlive the reader.
  ChunkReader(std::vector<std::string> chunks, const testsupport::StringWriter& out)
      : chunks_(std::move(chunks)), out_(out) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    // Noted before the chunk is handed over, so the count shows what was already written when the
    // server was ready to wait for more input. The read that finds the end is counted too.
    linesAtRead.push_back(std::count(out_.text().begin(), out_.text().end(), '\n'));
    if (next_ == chunks_.size()) return std::size_t{0};
    const std::string& chunk = chunks_[next_++];
    // A chunk has to fit into the room offered, because it is copied in one go and no rest is kept
    // for the next read.
    EXPECT_LE(chunk.size(), n);
    std::copy_n(chunk.data(), chunk.size(), buf);
    return chunk.size();
  }
  std::vector<std::ptrdiff_t> linesAtRead;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  const testsupport::StringWriter& out_;
};

// Responses to requests that came together may go out together, but none waits behind
// anything that can block: every request at hand is answered before the next read, and
// before a tool call goes to the service.
TEST_F(ServeMCPTest, AnswersEveryRequestAtHandBeforeReadingOrCallingATool) {
  const std::string ping3 = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  LinesWriter out;
  // The third ping is cut after 10 bytes. The first chunk thus ends inside a line, and the two
  // whole pings before it must be answered without waiting for the remainder.
  ChunkReader in(
      {joinLines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                  R"({"jsonrpc":"2.0","id":2,"method":"ping"})"}) +
           ping3.substr(0, 10),
       ping3.substr(10) + "\n",
       joinLines({kInitialize, kInitialized, R"({"jsonrpc":"2.0","id":4,"method":"ping"})",
                  R"({"jsonrpc":"2.0","id":5,"method":"tools/call",)"
                  R"("params":{"name":"get_pdf_usage"}})",
                  R"({"jsonrpc":"2.0","id":6,"method":"ping"})"})},
      out);
  // Stays at -1 if the transport is not called, which could not pass for a real count.
  std::ptrdiff_t linesAtCall = -1;
  offline.http.answer([&](const platform::HttpRequest&) {
    linesAtCall = std::count(out.text().begin(), out.text().end(), '\n');
    return testsupport::FakeHttp::Reply{200, {}, R"({"credits_remaining":7})", "", false};
  });
  platform::Context ctx = platform::Context::background(offline.os);
  base::Error err = mcp::serveMCP(ctx, config, in, out);
  ASSERT_FALSE(err) << err.message();
  // Before the first read nothing is written; before the second, pings 1 and 2; before the third,
  // ping 3 as well. The last chunk adds four answers, to initialize, ping 4, the tool call and
  // ping 6, which makes 7 at the read that finds the end.
  EXPECT_EQ((std::vector<std::ptrdiff_t>{0, 2, 3, 7}), in.linesAtRead);
  // Pings 1 to 3, the initialize result and ping 4.
  EXPECT_EQ(5, linesAtCall);
  std::vector<std::string> lines = splitLines(out.text());
  ASSERT_EQ(7u, lines.size()) << out.text();
  // Answers keep the order of the requests, also around the slower tool call: ping 6 comes after
  // the result of call 5.
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":3,"result":{}})", lines[2]);
  EXPECT_EQ(0u, lines[5].find(R"({"jsonrpc":"2.0","id":5,"result":)")) << lines[5];
  EXPECT_EQ(R"({"jsonrpc":"2.0","id":6,"result":{}})", lines[6]);
}

// A writer whose every write fails; counts the attempts.
class FailingWriter : public platform::Writer {
 public:
  base::Error write(std::string_view) override {
    ++attempts;
    return base::Error("write standard output: broken pipe");
  }
  int attempts = 0;
};

// The error of the writer comes back unchanged, and one attempt for two pings shows that nothing
// more is written once a write has failed.
TEST_F(ServeMCPTest, EndsWithTheWriteError) {
  testsupport::StringReader in(joinLines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                          R"({"jsonrpc":"2.0","id":2,"method":"ping"})"}));
  FailingWriter out;
  platform::Context ctx = platform::Context::background(offline.os);
  base::Error err = mcp::serveMCP(ctx, config, in, out);
  EXPECT_EQ("write standard output: broken pipe", err.message());
  EXPECT_EQ(1, out.attempts);
}

// A transport whose transfers take time on a fake clock: a job that is completed, an artifact
// that arrives in pieces, an upload read in pieces; the clock moves on `step` with each piece.
class PacedHttp : public platform::Http {
 public:
  PacedHttp(testsupport::FakeClock& clock, std::size_t piece, platform::Duration step)
      : clock_(clock), piece_(piece), step_(step) {}

  // The request decides the answer: one with a body is an upload and gets status 202 and job J2, a
  // URL ending in "/pdf" gets the artifact, and everything else reads the finished job J1.
  base::Result<platform::HttpResponse> send(const platform::HttpRequest& request,
                                            const platform::ExchangeLimits&) override {
    platform::HttpResponse response;
    response.status = 200;
    std::string body = R"({"job_id":"J1","status":"completed"})";
    if (request.bodySource != nullptr) {
      // The body is read to its end before the response is made, one piece of at most piece_ bytes
      // at a time, as a real transfer would drain it.
      std::vector<char> buf(piece_);
      for (;;) {
        base::Result<std::size_t> got = request.bodySource->read(buf.data(), buf.size());
        if (!got) return got.error();
        if (*got == 0) break;
        uploaded += *got;
        // The time passes after a piece has been read and not for the empty read at the end, so n
        // pieces take n steps.
        clock_.sleepUntil(clock_.now() + step_);
      }
      response.status = 202;
      body = R"({"job_id":"J2","status":"queued"})";
    } else if (request.url.ends_with("/pdf")) {
      // When this is skipped, contentLength keeps its default, and the client has to learn the
      // size by reading to the end.
      if (declared) response.contentLength = static_cast<std::int64_t>(artifact.size());
      response.body = std::make_unique<Body>(*this, artifact);
      return response;
    }
    response.contentLength = static_cast<std::int64_t>(body.size());
    response.body = std::make_unique<Body>(*this, body);
    return response;
  }

  std::string artifact;
  bool declared = true;
  // Adds up over all uploads of this transport; a test that wants the size of one has to set it to
  // 0 first.
  std::size_t uploaded = 0;

 private:
  class Body : public platform::HttpBody {
   public:
    // Holds the transport by reference, for its clock and its pace, so the transport must outlive
    // the responses it gave out.
    Body(PacedHttp& http, std::string text) : http_(http), text_(std::move(text)) {}
    base::Result<std::size_t> read(char* buf, std::size_t n) override {
      std::size_t take = std::min({n, http_.piece_, text_.size() - pos_});
      std::copy_n(text_.data() + pos_, take, buf);
      pos_ += take;
      // The empty read that marks the end of the body takes no time, so an artifact of 10 pieces
      // lasts 10 steps.
      if (take > 0) http_.clock_.sleepUntil(http_.clock_.now() + http_.step_);
      return take;
    }

   private:
    PacedHttp& http_;
    std::string text_;
    std::size_t pos_ = 0;
  };

  testsupport::FakeClock& clock_;
  std::size_t piece_;
  platform::Duration step_;
};

// Tool calls over paced transfers: 1000-byte pieces, 100 ms each.
class ProgressTest : public ::testing::Test {
 protected:
  ProgressTest() {
    config.APIKey = kKey;
    config.BaseURL = "http://127.0.0.1:9/api/v1";
    // 9 bytes of header, 9984 of filling and 7 of trailer make 10000, which is ten pieces and one
    // second on the fake clock.
    http.artifact = "%PDF-1.7\n" + std::string(10000 - 9 - 7, 'x') + "\n%%EOF\n";
  }

  // The lines written for one call of the tool, with `token` (raw JSON, or empty for none)
  // in the call's "_meta", in either revision.
  std::vector<std::string> call(const std::string& tool, const std::string& arguments,
                                const std::string& token, bool modern) {
    (void)files.remove(output);
    // Gathers the members of "_meta" as raw text, so a token reaches the server just as the test
    // wrote it, valid or not.
    std::string meta;
    if (modern) {
      meta = R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
             R"("io.modelcontextprotocol/clientCapabilities":{})";
    }
    if (!token.empty())
      meta += (meta.empty() ? "" : ",") + std::string(R"("progressToken":)") + token;
    // A legacy call without a token has no "_meta" at all; a modern one has it in any case, for
    // the version it must carry.
    std::string line = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":")" +
                       tool + R"(","arguments":)" + arguments +
                       (meta.empty() && !modern ? "" : R"(,"_meta":{)" + meta + "}") + "}}";
    std::vector<std::string> input = {line};
    // The handshake goes in front for the legacy revision, whose tool calls are refused without
    // it.
    if (!modern) input.insert(input.begin(), {kInitialize, kInitialized});
    testsupport::StringReader in(joinLines(input));
    testsupport::StringWriter out;
    platform::Context ctx = platform::Context::background(os);
    base::Error err = mcp::serveMCP(ctx, config, in, out);
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> lines = splitLines(out.text());
    // Each notice has to go out in a write of its own: notices held back and written together with
    // the response would carry the right numbers but arrive too late.
    EXPECT_EQ(static_cast<int>(lines.size()), out.writes()) << "one write per line";
    // Drops the answer to initialize, so both revisions return the notices followed by the
    // response.
    if (!modern && !lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // Written out by the JSON library, so a path with backslashes or quotes is escaped as it must
  // be.
  std::string downloadArguments() const {
    return base::sortedObject({{"job_id", "J1"}, {"output_path", output}}).dump();
  }

  // The progress values of the notification lines before the last line, which must be the
  // response; each notification must carry `token` and `total` when it is known.
  static std::vector<std::int64_t> progressOf(const std::vector<std::string>& lines,
                                              const base::Value& token,
                                              std::optional<std::int64_t> total) {
    std::vector<std::int64_t> values;
    // Leaves out the last line, and i + 1 on the left keeps an empty list from wrapping around.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      base::Value notice = base::Value::parse(lines[i]);
      EXPECT_EQ("notifications/progress", notice.value("method", "")) << lines[i];
      EXPECT_FALSE(notice.contains("id")) << lines[i];
      const base::Value& params = notice["params"];
      EXPECT_EQ(token, params["progressToken"]) << lines[i];
      if (total) {
        // A missing total reads as -1, which no real total equals, so it fails the comparison
        // without an exception.
        EXPECT_EQ(*total, params.value("total", std::int64_t{-1})) << lines[i];
      } else {
        EXPECT_FALSE(params.contains("total")) << lines[i];
      }
      values.push_back(params["progress"].get<std::int64_t>());
    }
    return values;
  }

  platform::SystemRandom random;
  platform::RealFiles files{random};
  testsupport::FakeEnv env;
  testsupport::FakeClock clock;
  // Declared after the clock it is built with and before os, which takes both; likewise output
  // must come after dir, which makes its path.
  PacedHttp http{clock, 1000, std::chrono::milliseconds(100)};
  platform::Platform os{files, env, clock, http, random};
  base::Config config;
  testsupport::TempDir dir;
  std::string output = dir.file("out.pdf");
};

// At 1000 bytes per 100 ms, the first moment at least 250 ms after the opening 0 is 300 ms, with
// 3000 bytes; 6000 and 9000 follow in the same way. The 10000 comes just 100 ms after that, so the
// final notice does not wait for the interval.
TEST_F(ProgressTest, ReportsADownloadAtMostEvery250msWithTheTokenAsReceived) {
  struct Case {
    const char* token;
    bool modern;
  };
  const Case cases[] = {{R"("tok-1")", false}, {"7", false}, {"-3", true}, {R"("m\u00e9")", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The call without a token gives the response to compare with, and its single line shows that
    // nobody is sent notices unasked.
    std::vector<std::string> plain = call("download_pdf", downloadArguments(), "", c.modern);
    ASSERT_EQ(1u, plain.size());
    std::vector<std::string> lines = call("download_pdf", downloadArguments(), c.token, c.modern);
    ASSERT_FALSE(lines.empty());
    // The response is the same, byte for byte, and nothing follows it.
    EXPECT_EQ(plain[0], lines.back());
    EXPECT_NE(std::string::npos, lines.back().find(R"("isError":false)")) << lines.back();
    EXPECT_EQ(std::vector<std::int64_t>({0, 3000, 6000, 9000, 10000}),
              progressOf(lines, base::Value::parse(c.token), 10000));
  }
}

// Five notices and the response make six lines; the pace is the same as with a declared length.
TEST_F(ProgressTest, EndsADownloadOfUndeclaredLengthWithItsTotal) {
  http.declared = false;
  std::vector<std::string> lines = call("download_pdf", downloadArguments(), "1", false);
  ASSERT_EQ(6u, lines.size());
  // Without a length, the last notice is the only one that knows the total.
  std::vector<std::string> last(lines.end() - 2, lines.end());
  // Takes out the final notice and leaves the response in place, since progressOf expects a
  // response at the end. The copy in last was made before and holds both.
  lines.erase(lines.end() - 2);
  EXPECT_EQ(std::vector<std::int64_t>({0, 3000, 6000, 9000}), progressOf(lines, 1, std::nullopt));
  EXPECT_EQ(std::vector<std::int64_t>({10000}), progressOf(last, 1, 10000));
}

TEST_F(ProgressTest, ReportsTheBytesOfAnUploadBody) {
  testsupport::PDFShape shape;
  shape.imageBytes = 5000;
  std::string pdf = dir.write("in.pdf", testsupport::makePDF(shape));
  std::string arguments = base::sortedObject({{"file_path", pdf}}).dump();
  std::vector<std::string> plain = call("submit_pdf", arguments, "", true);
  ASSERT_EQ(1u, plain.size());
  // The call without a token has already uploaded once, and its bytes would otherwise double the
  // total below.
  http.uploaded = 0;
  std::vector<std::string> lines = call("submit_pdf", arguments, R"("up")", true);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(plain[0], lines.back());
  // The total is what the transport really read from the body, so the notices have to count the
  // whole body and not merely the PDF's own size.
  const std::int64_t total = static_cast<std::int64_t>(http.uploaded);
  std::vector<std::int64_t> values = progressOf(lines, "up", total);
  // Read in about seven pieces over 700 ms: the first, two more, and the last.
  ASSERT_GE(values.size(), 3u);
  // Unlike a download, an upload has no opening notice of 0: the first one comes when bytes have
  // been read.
  EXPECT_GT(values.front(), 0);
  // Sorted with no two neighbours equal means strictly rising, so no notice repeats the one before
  // it.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()) &&
              std::adjacent_find(values.begin(), values.end()) == values.end());
  EXPECT_EQ(total, values.back());
}

// An unusable token is ignored and not refused: the single line left is the response.
TEST_F(ProgressTest, SendsNothingForATokenThatIsNeitherStringNorInteger) {
  for (const char* token : {"1.5", "null", "{}", R"(["a"])", "true"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(1u, call("download_pdf", downloadArguments(), token, false).size());
  }
  // Tools without a transfer say nothing either.
  EXPECT_EQ(1u, call("get_pdf_job", R"({"job_id":"J1"})", "1", true).size());
}

}  // namespace
