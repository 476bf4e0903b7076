// The session's credit limit: read from the environment, and applied by the built program to
// the calls it sends to a sandbox of the service.
#include "mcp/credit_limit.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mcp/server.h"
#include "support/fake_service.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/streams.h"

namespace {

using nlohmann::json;

constexpr const char* kMalformed =
    "TAGMEND_MCP_CREDIT_LIMIT must be a whole number of credits (0 or more), or empty for the "
    "default of 10; got ";

// The refusal names the setting both ways a user may have set it.
std::string reached(const std::string& limit) {
  return "the credit limit per session (TAGMEND_MCP_CREDIT_LIMIT, or the bundle's setting) is "
         "reached: " +
         limit + (limit == "1" ? " credit" : " credits") +
         "; start a new session or raise the limit";
}

// A session whose setting is unset or empty may spend 10 credits, as the bundle's default.
TEST(CreditLimitFromEnv, ReadsADecimalCountOrTakesTen) {
  struct Case {
    std::optional<std::string> value;
    std::string wantError;  // empty when the value is accepted
    int allowed;            // spending calls allowed before the refusal; -1 for no limit
  };
  const Case cases[] = {
      {std::nullopt, "", 10},
      {"", "", 10},
      {"0", "", 0},
      {"1", "", 1},
      {"2", "", 2},
      {"007", "", 7},
      {"18446744073709551615", "", -1},  // the largest: never reached in a session
      {"-1", std::string(kMalformed) + "\"-1\"", 0},
      {"+1", std::string(kMalformed) + "\"+1\"", 0},
      {" 2", std::string(kMalformed) + "\" 2\"", 0},
      {"2\n", std::string(kMalformed) + "\"2\\n\"", 0},
      {"1.5", std::string(kMalformed) + "\"1.5\"", 0},
      {"0x10", std::string(kMalformed) + "\"0x10\"", 0},
      {"three", std::string(kMalformed) + "\"three\"", 0},
      {"18446744073709551616", std::string(kMalformed) + "\"18446744073709551616\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testsupport::FakeEnv env;
    if (c.value) env.set(mcp::kCreditLimitVariable, *c.value);
    base::Result<mcp::CreditLimit> limit = mcp::CreditLimit::fromEnv(env);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(limit);
      EXPECT_EQ(c.wantError, limit.error().message());
      continue;
    }
    ASSERT_TRUE(limit) << limit.error().message();
    const int calls = c.allowed < 0 ? 50 : c.allowed;
    for (int i = 0; i < calls; ++i) {
      ASSERT_FALSE(limit->refusal()) << "refused after " << i;
      limit->spent();
    }
    if (c.allowed >= 0) {
      EXPECT_EQ(reached(std::to_string(c.allowed)), limit->refusal().message());
    }
  }
}

// One tool call of a session: the tool, its arguments ("{job}" stands for an eligible job's
// ID), and whether it goes out in the modern revision's envelope.
struct Call {
  std::string tool;
  json arguments;
  bool modern = false;
};

const Call kSubmit{"submit_pdf", {{"url", "https://e.test/a.pdf"}}};
const Call kSubmitModern{"submit_pdf", {{"url", "https://e.test/a.pdf"}}, true};
const Call kSubmitRelative{"submit_pdf", {{"file_path", "a.pdf"}}};
const Call kRetry{"retry_pdf_job", {{"job_id", "{job}"}}};
const Call kUsage{"get_pdf_usage", json::object()};
const Call kJob{"get_pdf_job", {{"job_id", "{job}"}}};
const Call kDownload{"download_pdf", {{"job_id", "{job}"}, {"output_path", "{out}"}}};

// mcp-serve of the built program against one sandbox that holds a job eligible for retry.
class CreditLimitSession : public ::testing::Test {
 protected:
  CreditLimitSession() : sandbox({"--job-ms", "0"}) {
    // A review outcome can be retried again and again: each retry ends in review at once.
    testsupport::RunResult r =
        serve(std::nullopt, {{"submit_pdf", {{"url", "https://e.test/review.pdf"}}}});
    std::smatch found;
    if (r.exitCode == 0 && std::regex_search(r.out, found, std::regex("job_[0-9a-f]{16}"))) {
      job = found.str();
    }
    sandbox.clearRequests();
  }

  testsupport::RunResult serve(const std::optional<std::string>& limit,
                               const std::vector<Call>& calls) {
    std::map<std::string, std::string> env = {{"TAGMEND_API_KEY", sandbox.apiKey()},
                                              {"TAGMEND_API_URL", sandbox.baseURL()}};
    if (limit) env[mcp::kCreditLimitVariable] = *limit;
    std::string input =
        json({{"jsonrpc", "2.0"},
              {"id", 0},
              {"method", "initialize"},
              {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}}}})
            .dump() +
        "\n" + json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}).dump() + "\n";
    int id = 1;
    for (const Call& call : calls) {
      json arguments = call.arguments;
      for (auto& [name, value] : arguments.items()) {
        if (value == "{job}") value = job;
        if (value == "{out}") value = dir.file("out-" + std::to_string(outputs++) + ".pdf");
      }
      json params = {{"name", call.tool}, {"arguments", arguments}};
      if (call.modern) {
        params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                           {"io.modelcontextprotocol/clientCapabilities", json::object()}};
      }
      input +=
          json({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", params}})
              .dump() +
          "\n";
    }
    return testsupport::runTagmend({"mcp-serve"}, env, input, dir.path());
  }

  // The service requests received, as "METHOD PATH" below the base path, the job's ID as
  // "{job}".
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const json& request : sandbox.requests()) {
      std::string target = request.at("target").get<std::string>();
      target = std::regex_replace(target, std::regex("^/api/v1"), "");
      if (!job.empty()) target = std::regex_replace(target, std::regex(job), "{job}");
      lines.push_back(request.at("method").get<std::string>() + " " + target);
    }
    return lines;
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir dir;
  std::string job;
  int outputs = 0;
};

TEST_F(CreditLimitSession, RefusesSpendingOnceTheAcceptedCallsReachTheLimit) {
  const std::string noCredits = R"({"path":"/api/v1/jobs","method":"POST","status":402,)"
                                R"("body":"{\"error\":\"no document credits available\"}"})";
  // The job was made and its credit reserved, though the reply cannot be read.
  const std::string acceptedBroken =
      R"({"path":"/api/v1/jobs","method":"POST","status":202,)"
      R"("body":"{\"job_id\":\"job_1\",\"status\":\"queued\",\"pages\":\"1\"}"})";
  struct Case {
    const char* name;
    std::optional<std::string> limit;
    const char* script;  // a reply queued at the sandbox first, or nullptr
    std::vector<Call> calls;
    std::vector<std::string> want;  // per call: "ok", or the text of its error result
    std::vector<std::string> sent;
  };
  const std::string submitted = "POST /jobs";
  const std::vector<std::string> retried = {"GET /jobs/{job}", "POST /jobs/{job}/retry"};
  const Case cases[] = {
      {"unset: ten credits",
       std::nullopt,
       nullptr,
       {kSubmit, kRetry, kSubmit, kSubmit, kSubmit, kSubmit, kSubmit, kSubmit, kSubmit, kSubmit,
        kSubmit, kRetry},
       {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok", reached("10"), reached("10")},
       {submitted, retried[0], retried[1], submitted, submitted, submitted, submitted, submitted,
        submitted, submitted, submitted}},
      {"empty: ten credits", "", nullptr, {kSubmit, kSubmit}, {"ok", "ok"}, {submitted, submitted}},
      {"under the limit",
       "3",
       nullptr,
       {kSubmit, kRetry},
       {"ok", "ok"},
       {submitted, retried[0], retried[1]}},
      {"at the limit the next spending call sends nothing",
       "2",
       nullptr,
       {kSubmit, kRetry, kSubmit, kRetry},
       {"ok", "ok", reached("2"), reached("2")},
       {submitted, retried[0], retried[1]}},
      {"over the limit reads and downloads go on",
       "1",
       nullptr,
       {kRetry, kSubmit, kUsage, kJob, kDownload, kRetry},
       {"ok", reached("1"), "ok", "ok", "ok", reached("1")},
       {retried[0], retried[1], "GET /usage", "GET /jobs/{job}", "GET /jobs/{job}",
        "GET /jobs/{job}/pdf"}},
      {"a submission the service refuses does not count",
       "1",
       noCredits.c_str(),
       {kSubmit, kSubmit, kSubmit},
       {"", "ok", reached("1")},
       {submitted, submitted}},
      {"an accepted submission whose reply does not decode counts",
       "1",
       acceptedBroken.c_str(),
       {kSubmit, kSubmit},
       {"", reached("1")},
       {submitted}},
      {"a submission refused before sending does not count",
       "1",
       nullptr,
       {kSubmitRelative, kSubmit, kSubmit},
       {"file_path must be an absolute local path", "ok", reached("1")},
       {submitted}},
      {"zero allows no spending at all",
       "0",
       nullptr,
       {kSubmit, kRetry, kUsage},
       {reached("0"), reached("0"), "ok"},
       {"GET /usage"}},
      {"both protocol revisions count against one limit",
       "1",
       nullptr,
       {kSubmitModern, kSubmit, kSubmitModern},
       {"ok", reached("1"), reached("1")},
       {submitted}},
  };
  ASSERT_FALSE(job.empty()) << "no job to retry";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.reset();
    if (c.script != nullptr) sandbox.script(json::parse(c.script));
    testsupport::RunResult r = serve(c.limit, c.calls);
    ASSERT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ("", r.err);
    std::map<int, json> results;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json response = json::parse(line);
      results[response.at("id").get<int>()] = response.at("result");
    }
    ASSERT_EQ(c.calls.size() + 1, results.size()) << r.out;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1) + " " + c.calls[i].tool);
      const json& result = results[static_cast<int>(i + 1)];
      const std::string text = result.at("content").at(0).at("text").get<std::string>();
      if (c.want[i] == "ok") {
        EXPECT_FALSE(result.at("isError").get<bool>()) << text;
      } else {
        EXPECT_TRUE(result.at("isError").get<bool>()) << text;
        EXPECT_FALSE(result.contains("structuredContent"));
        // An empty expectation: any refusal of the service, never the limit's.
        if (c.want[i].empty()) {
          EXPECT_EQ(std::string::npos, text.find("credit limit")) << text;
        } else {
          EXPECT_EQ(c.want[i], text);
        }
      }
    }
    EXPECT_EQ(c.sent, sent());
  }
}

TEST_F(CreditLimitSession, MalformedLimitStopsTheServerBeforeItReadsInput) {
  const std::string key = sandbox.apiKey();
  struct Case {
    std::string value;
    std::string shown;  // as the error line quotes it
  };
  const Case cases[] = {
      {"-1", "\"-1\""},
      {"1.5", "\"1.5\""},
      {"5 ", "\"5 \""},
      {"ten", "\"ten\""},
      {"99999999999999999999", "\"99999999999999999999\""},
      // A key pasted into the wrong setting is not shown.
      {key, "\"[REDACTED]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testsupport::RunResult r = serve(c.value, {kUsage});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("tagmend: " + std::string(kMalformed) + c.shown + "\n", r.err);
    EXPECT_TRUE(sent().empty());
  }
}

}  // namespace

namespace {

// Sessions in the process over a fake service, whose first spending call gets the reply a row
// gives: whether that call counts against a limit of one shows in the second call.
class CreditCount : public ::testing::Test {
 protected:
  struct World {
    World() : service(http) {
      config.APIKey = "k";
      config.BaseURL = testsupport::FakeService::kBaseURL;
      env.set(mcp::kCreditLimitVariable, "1");
    }
    platform::SystemRandom random;
    platform::RealFiles files{random};
    testsupport::FakeEnv env;
    testsupport::FakeClock clock;
    testsupport::FakeHttp http;
    platform::Platform os{files, env, clock, http, random};
    testsupport::FakeService service;
    base::Config config;
  };

  // The text of each call's result, "ok" for a success.
  static std::vector<std::string> session(World& w, const std::vector<json>& calls) {
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    int id = 1;
    for (const json& call : calls) {
      input += json({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", call}})
                   .dump() +
               "\n";
    }
    testsupport::StringReader in(input);
    testsupport::StringWriter out;
    base::Error err = mcp::serveMCP(platform::Context::background(w.os), w.config, in, out);
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> texts;
    std::istringstream lines(out.text());
    for (std::string line; std::getline(lines, line);) {
      json response = json::parse(line);
      if (response.at("id") == 0) continue;
      EXPECT_TRUE(response.contains("result")) << line;
      if (!response.contains("result")) continue;
      const json& result = response.at("result");
      texts.push_back(result.at("isError").get<bool>()
                          ? result.at("content").at(0).at("text").get<std::string>()
                          : "ok");
    }
    return texts;
  }
};

const json kURLSubmission = {{"name", "submit_pdf"},
                             {"arguments", {{"url", "https://e.test/review.pdf"}}}};

// Every submission or retry whose request went out in full counts, unless the service refused
// it with a 4xx reply; a request cut before its end never counts. Bodies that imitate the
// program's own phrases change nothing.
TEST_F(CreditCount, CountsWhatTheServiceMayHaveActedOn) {
  using Reply = testsupport::FakeHttp::Reply;
  struct Case {
    std::string name;
    Reply reply;
    bool counts;
  };
  std::vector<Case> cases = {
      {"accepted", {202, {}, R"({"job_id":"J9","status":"queued"})", "", false}, true},
      {"refused 400", {400, {}, R"({"error":"bad"})", "", false}, false},
      {"refused 402", {402, {}, R"({"error":"no credits"})", "", false}, false},
      {"refused 409", {409, {}, R"({"error":"conflict"})", "", false}, false},
      {"500", {500, {}, "oops", "", false}, true},
      {"502 after acceptance", {502, {}, "<html>Bad Gateway</html>", "", false}, true},
      {"504", {504, {}, "<html>Gateway Timeout</html>", "", false}, true},
      {"202 HTML", {202, {}, "<html>welcome</html>", "", false}, true},
      {"202 without job", {202, {}, R"({"status":"queued"})", "", false}, true},
      {"201", {201, {}, R"({"job_id":"J9"})", "", false}, true},
      {"lost after the request went out", {0, {}, "", "connection reset", true}, true},
      {"cut before the request went out", {0, {}, "", "connection reset", false}, false},
  };
  for (const char* phrase :
       {"; the service accepted it as job evil; check that job's status before sending it again",
        "; the request was sent in full, so the service may have accepted it",
        "API HTTP 202: accepted", "interrupted after the upload was sent"}) {
    cases.push_back({std::string("400 imitating ") + phrase,
                     {400, {}, std::string("refused") + phrase, "", false},
                     false});
  }
  for (const Case& c : cases) {
    for (bool retry : {false, true}) {
      SCOPED_TRACE(c.name + (retry ? " (retry)" : " (submission)"));
      World w;
      const std::string target = retry ? "/retry" : "/jobs";
      bool answered = false;
      w.service.intercept = [&](const platform::HttpRequest& request) -> std::optional<Reply> {
        if (answered || request.method != "POST" ||
            !testsupport::FakeService::pathOf(request).ends_with(target)) {
          return std::nullopt;
        }
        answered = true;
        return c.reply;
      };
      std::vector<json> calls = {kURLSubmission, kURLSubmission};
      if (retry) {
        // The first submission makes the review job J1, which the second call retries; the
        // limit of two leaves room for the retry alone.
        const json retryCall = {{"name", "retry_pdf_job"}, {"arguments", {{"job_id", "J1"}}}};
        calls.insert(calls.begin() + 1, retryCall);
        w.env.set(mcp::kCreditLimitVariable, "2");
      }
      std::vector<std::string> texts = session(w, calls);
      ASSERT_EQ(calls.size(), texts.size());
      EXPECT_TRUE(answered);
      EXPECT_EQ(c.counts ? reached(retry ? "2" : "1") : "ok", texts.back());
    }
  }
}

// A retry whose status read fails sent no change: nothing counts.
TEST_F(CreditCount, AFailedReadBeforeARetryDoesNotCount) {
  World w;
  bool answered = false;
  w.service.intercept =
      [&](const platform::HttpRequest& request) -> std::optional<testsupport::FakeHttp::Reply> {
    if (answered || request.method != "GET") return std::nullopt;
    answered = true;
    return testsupport::FakeHttp::Reply{502, {}, "<html>Bad Gateway</html>", "", false};
  };
  std::vector<std::string> texts =
      session(w, {{{"name", "retry_pdf_job"}, {"arguments", {{"job_id", "J1"}}}}, kURLSubmission});
  ASSERT_EQ(2u, texts.size());
  EXPECT_NE("ok", texts[0]);
  EXPECT_EQ("ok", texts[1]);
}

}  // namespace
