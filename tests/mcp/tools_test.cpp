// The tool that waits for a job, through the whole server, on a fake clock.
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/server.h"
#include "support/fakes.h"
#include "support/pdf_maker.h"
#include "support/streams.h"

namespace {

using namespace std::chrono_literals;
using base::Value;

constexpr const char* kWaitKey = "sk-wait-91c2";

// Each test scripts the service through finalAt, failFrom, status and onRead, then call() runs a
// whole server session and the answer handler picks every reply from those fields. They keep their
// values between calls, and so does readAt, so a test that calls twice and counts reads anew must
// clear readAt itself.
class WaitForPDFJob : public ::testing::Test {
 protected:
  WaitForPDFJob() {
    config.APIKey = kWaitKey;
    config.BaseURL = "http://127.0.0.1:9/api/v1";
    http.answer([this](const platform::HttpRequest& request) {
      // Recorded before anything else, so readAt.size() is the number of the current read, counted
      // from 1, in the checks below.
      readAt.push_back(clock.now() - start);
      urls.push_back(request.url);
      testsupport::FakeHttp::Reply reply;
      // Runs while the read is still unanswered, so a hook can move the clock or interrupt in the
      // middle of a request.
      if (onRead) onRead(readAt.size());
      // Checked before the status: a read that breaks has no HTTP response at all.
      if (failFrom > 0 && readAt.size() >= failFrom) {
        reply.failure = "connection reset by peer";
        return reply;
      }
      if (status != 200) {
        reply.status = status;
        reply.body = R"({"error":"job not found"})";
        return reply;
      }
      // With finalAt = 3, reads 1 and 2 say "processing" and read 3 and later ones the final
      // status; a final job never goes back.
      const bool done = finalAt > 0 && readAt.size() >= finalAt;
      reply.body = std::string(R"({"job_id":"J1","status":")") +
                   (done ? "needs_human_review" : "processing") + R"(","pages":2})";
      return reply;
    });
  }

  // The lines the server writes for one call of the tool, with `token` (raw JSON, or empty
  // for none) in the call's "_meta".
  std::vector<std::string> call(const std::string& arguments, const std::string& token = "") {
    // The token goes in unquoted, so a string token must bring its own quotes: "\"w\"" in JSON
    // form, not a bare w. The leading comma is there because the text follows "arguments" inside
    // "params".
    std::string meta = token.empty() ? "" : R"(,"_meta":{"progressToken":)" + token + "}";
    std::string input =
        std::string(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})") +
        "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wait_for_pdf_job","arguments":)" +
        arguments + meta + "}}\n";
    testsupport::StringReader in(input);
    testsupport::StringWriter out;
    // Taken anew for each call, since the clock is not set back between calls; times in readAt
    // count from here.
    start = clock.now();
    platform::Context ctx = platform::Context::background(os);
    base::Error err = mcp::serveMCP(ctx, config, in, out);
    EXPECT_FALSE(err) << err.message();
    std::vector<std::string> lines;
    std::string text = out.text();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (!lines.empty()) lines.erase(lines.begin());  // the handshake's answer
    return lines;
  }

  // The tool result of the last line.
  static Value result(const std::vector<std::string>& lines) {
    return lines.empty() ? Value() : Value::parse(lines.back())["result"];
  }

  // The progress values of every line before the last, each with the token and the total.
  static std::vector<std::int64_t> progress(const std::vector<std::string>& lines,
                                            std::int64_t total) {
    std::vector<std::int64_t> values;
    // Written as i + 1 < size() because size() - 1 would wrap round on an empty vector.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      Value notice = Value::parse(lines[i]);
      EXPECT_EQ("notifications/progress", notice.value("method", "")) << lines[i];
      EXPECT_EQ("w", notice["params"]["progressToken"]) << lines[i];
      // The default of -1 makes a notice without a total fail the comparison.
      EXPECT_EQ(total, notice["params"].value("total", std::int64_t{-1})) << lines[i];
      values.push_back(notice["params"]["progress"].get<std::int64_t>());
    }
    return values;
  }

  std::vector<std::chrono::seconds> readSeconds() const {
    std::vector<std::chrono::seconds> seconds;
    // The cast drops fractions: a read at 3.9s would show as 3s.
    for (auto at : readAt) seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(at));
    return seconds;
  }

  platform::SystemRandom random;
  platform::RealFiles files{random};
  testsupport::FakeEnv env;
  testsupport::FakeClock clock;
  testsupport::FakeHttp http;
  testsupport::FakeInterruption interruption;
  // Declared after the parts it is built from, as members are initialised in the order of
  // declaration; files needs random before it for the same reason.
  platform::Platform os{files, env, clock, http, random, interruption};
  base::Config config;

  platform::Clock::time_point start;
  std::vector<platform::Clock::time_point::duration> readAt;
  std::vector<std::string> urls;
  std::size_t finalAt = 0;   // the read that first shows the final status; 0: never
  std::size_t failFrom = 0;  // the first read that fails; 0: none
  int status = 200;
  // Gets the number of the read, from 1; left empty, it is skipped.
  std::function<void(std::size_t)> onRead;
};

TEST_F(WaitForPDFJob, ReturnsTheJobAsSoonAsItIsFinalWithProgressOnEveryRead) {
  finalAt = 3;
  std::vector<std::string> lines = call(R"({"job_id":"J1"})", R"("w")");
  EXPECT_EQ(std::vector<std::chrono::seconds>({0s, 3s, 6s}), readSeconds());
  EXPECT_EQ(std::vector<std::int64_t>({0, 3, 6}), progress(lines, 45));
  Value r = result(lines);
  EXPECT_EQ(false, r["isError"]);
  EXPECT_EQ("needs_human_review", r["structuredContent"]["status"]);
  // A final job needs no word more than its record.
  ASSERT_EQ(1u, r["content"].size());
  // The record comes twice, as structured content and as JSON text, and both must agree.
  EXPECT_EQ(r["structuredContent"], Value::parse(r["content"][0]["text"].get<std::string>()));
  EXPECT_EQ(std::vector<std::string>(3, "http://127.0.0.1:9/api/v1/jobs/J1"), urls);
}

TEST_F(WaitForPDFJob, ReturnsTheJobAsItStandsWhenTheTimeIsUpAndSaysToCallAgain) {
  std::vector<std::string> lines = call(R"({"job_id":"J1","wait_seconds":10})", R"("w")");
  // The next read would fall at 12s, past the 10s asked for, so the fourth is the last.
  EXPECT_EQ(std::vector<std::chrono::seconds>({0s, 3s, 6s, 9s}), readSeconds());
  EXPECT_EQ(std::vector<std::int64_t>({0, 3, 6, 9}), progress(lines, 10));
  // The call ends at the time asked for, not at the next read.
  EXPECT_EQ(10s, clock.now() - start);
  Value r = result(lines);
  EXPECT_EQ(false, r["isError"]);
  EXPECT_EQ("processing", r["structuredContent"]["status"]);
  ASSERT_EQ(2u, r["content"].size());
  EXPECT_EQ(
      "Job J1 is not finished yet (status \"processing\"); call wait_for_pdf_job again with the "
      "same job_id to keep waiting.",
      r["content"][1]["text"]);
}

TEST_F(WaitForPDFJob, WaitsFortyFiveSecondsUnlessToldAndSaysNothingWithoutAToken) {
  std::vector<std::string> lines = call(R"({"job_id":"J1"})");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(45s, clock.now() - start);
  // Reads at 0s, 3s and so on up to 42s make 15; none is made at 45s, when the time is up.
  EXPECT_EQ(15u, readAt.size());
  EXPECT_EQ("processing", result(lines)["structuredContent"]["status"]);
}

TEST_F(WaitForPDFJob, TakesTheWaitAsAWholeNumberFrom1To50) {
  struct Case {
    const char* seconds;
    std::chrono::seconds waited;  // 0s: refused
  };
  // Strings of digits and 7.0 count as whole numbers, while null and an empty string mean the
  // default of 45s. The job never becomes final here, so an accepted case waits its full time.
  const Case cases[] = {
      {"7", 7s},    {R"("7")", 7s}, {"7.0", 7s},        {"1", 1s},
      {"50", 50s},  {"null", 45s},  {R"("")", 45s},     {"0", 0s},
      {"51", 0s},   {"-3", 0s},     {"2.5", 0s},        {R"("soon")", 0s},
      {"true", 0s}, {"[7]", 0s},    {R"({"s":7})", 0s}, {"1e3", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Without this the reads of an earlier accepted case would fail the check that a refused one
    // makes none.
    readAt.clear();
    std::vector<std::string> lines =
        call(std::string(R"({"job_id":"J1","wait_seconds":)") + c.seconds + "}");
    Value r = result(lines);
    if (c.waited == 0s) {
      EXPECT_EQ(true, r["isError"]);
      EXPECT_EQ("wait_seconds must be a whole number from 1 to 50", r["content"][0]["text"]);
      EXPECT_TRUE(readAt.empty());
    } else {
      EXPECT_EQ(false, r["isError"]);
      EXPECT_EQ(c.waited, clock.now() - start);
    }
  }
}

TEST_F(WaitForPDFJob, FailsWithTheFirstReadsFailure) {
  status = 404;
  Value r = result(call(R"({"job_id":"J1"})"));
  EXPECT_EQ(true, r["isError"]);
  EXPECT_EQ("API HTTP 404: {\"error\":\"job not found\"}", r["content"][0]["text"]);
  EXPECT_EQ(1u, readAt.size());

  // The status is still 404, so the different message and the empty readAt show that the ID is
  // refused before a request is made.
  readAt.clear();
  r = result(call(R"({"job_id":"a/b"})"));
  EXPECT_EQ("invalid job ID", r["content"][0]["text"]);
  EXPECT_TRUE(readAt.empty());
}

// A read that fails while there is time left fails the call; one cut short by the end of the
// time is the end of the wait.
TEST_F(WaitForPDFJob, TellsAFailedReadFromTheEndOfTheTime) {
  // The second read comes at 3s, with 7s of the wait left, so its failure is the call's.
  failFrom = 2;
  Value r = result(call(R"({"job_id":"J1","wait_seconds":10})"));
  EXPECT_EQ(true, r["isError"]);
  EXPECT_EQ("Get \"http://127.0.0.1:9/api/v1/jobs/J1\": connection reset by peer",
            r["content"][0]["text"]);

  // failFrom is still 2, and clearing restarts the count, so the second read of this call fails as
  // well.
  readAt.clear();
  onRead = [this](std::size_t read) {
    // Moves the clock past the 10s limit during the read. The same connection failure now ends the
    // wait, and the result carries the "processing" seen by the first read.
    if (read == 2) clock.sleepUntil(start + 11s);
  };
  r = result(call(R"({"job_id":"J1","wait_seconds":10})"));
  EXPECT_EQ(false, r["isError"]);
  EXPECT_EQ("processing", r["structuredContent"]["status"]);
  EXPECT_EQ(2u, readAt.size());
}

TEST_F(WaitForPDFJob, EndsAtAnInterruption) {
  onRead = [this](std::size_t read) {
    // The second read itself is answered normally; the interruption must stop the call before a
    // third.
    if (read == 2) interruption.interrupt();
  };
  Value r = result(call(R"({"job_id":"J1"})"));
  EXPECT_EQ(true, r["isError"]);
  EXPECT_EQ("interrupted", r["content"][0]["text"]);
  EXPECT_EQ(2u, readAt.size());
}

// Waiting spends nothing: a session that may not spend at all still waits.
TEST_F(WaitForPDFJob, SpendsNoCredit) {
  env.set("TAGMEND_MCP_CREDIT_LIMIT", "0");
  // readAt is not cleared in the loop: the later calls make reads 2 and 3, which are final too.
  finalAt = 1;
  for (int i = 0; i < 3; ++i) {
    Value r = result(call(R"({"job_id":"J1"})"));
    EXPECT_EQ(false, r["isError"]);
  }
}

}  // namespace

namespace {

// The spending tools with a ledger that refuses uploads (a setting it cannot use; a team
// ledger out of reach is the same): each says why in its result and sends nothing, while a
// tool that spends nothing still works.
TEST(SpendingTools, SendNothingWhileTheLedgerRefusesUploads) {
  platform::SystemRandom random;
  platform::RealFiles files{random};
  testsupport::TempDir state;
  testsupport::FakeEnv env({{"XDG_STATE_HOME", state.path()}, {"LOCALAPPDATA", state.path()}});
  testsupport::FakeClock clock;
  testsupport::FakeHttp http;
  http.answer([](const platform::HttpRequest&) {
    testsupport::FakeHttp::Reply reply;
    reply.body = R"({"job_id":"J1","status":"completed","pages":1})";
    return reply;
  });
  testsupport::FakeInterruption interruption;
  platform::Platform os{files, env, clock, http, random, interruption};
  base::Config config;
  config.APIKey = "sk-refused-3f1a";
  config.BaseURL = "http://127.0.0.1:9/api/v1";
  config.Ledger = "ledger.db";
  const std::string pdf = state.write("in.pdf", testsupport::tinyPDF());
  const std::string refusal =
      "not sent: the ledger setting must be an absolute path or a postgresql:// URL; no file is "
      "sent until the setting is changed";
  struct Case {
    const char* tool;
    std::string arguments;
    std::string text;  // the result's text
  };
  const Case cases[] = {
      {"submit_pdf", base::sortedObject({{"file_path", pdf}}).dump(), refusal},
      {"submit_pdf", R"({"url":"https://example.test/a.pdf"})", refusal},
      {"retry_pdf_job", R"({"job_id":"J1"})", refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    std::string input =
        std::string(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})") +
        "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":")" + c.tool +
        R"(","arguments":)" + c.arguments + "}}\n";
    testsupport::StringReader in(input);
    testsupport::StringWriter out;
    platform::Context ctx = platform::Context::background(os);
    ASSERT_FALSE(mcp::serveMCP(ctx, config, in, out));
    std::string text = out.text();
    Value result = Value::parse(text.substr(text.find('\n') + 1))["result"];
    EXPECT_TRUE(result.value("isError", false));
    EXPECT_EQ(c.text, result["content"][0].value("text", ""));
  }
  EXPECT_TRUE(http.sent().empty());
}

}  // namespace
