// How many connections a run of the program opens: one per host, whatever it does.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "workflow/fix.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::set<std::string> connectionsOf(const json& requests) {
  std::set<std::string> seen;
  for (const json& request : requests) seen.insert(request.at("connection").get<std::string>());
  return seen;
}

class ConnectionsPerRun : public ::testing::Test {
 protected:
  ConnectionsPerRun() : sandbox({"--job-ms", "0"}) {}
  testsupport::RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return testsupport::runTagmend(
        args, {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}},
        input, dir.path());
  }
  std::string pdf(const std::string& name) { return dir.write(name, testsupport::tinyPDF()); }

  testsupport::Sandbox sandbox;
  testsupport::TempDir dir;
};

TEST_F(ConnectionsPerRun, FixSubmitsPollsAndDownloadsOnOneConnection) {
  // One status read says "processing": the second comes after the poll's pause.
  testsupport::RunResult r = run({pdf("report-reads-1.pdf")});
  ASSERT_EQ(0, r.exitCode) << r.err;
  json sent = sandbox.requests();
  // The submission, two status reads and the download.
  ASSERT_EQ(4u, sent.size()) << sent.dump();
  EXPECT_EQ(1u, connectionsOf(sent).size()) << sent.dump();
}

TEST_F(ConnectionsPerRun, BatchFixesEveryFileOnOneConnection) {
  testsupport::TempDir batch;
  // Each file of its own content: the same content would be paid for once.
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
    batch.write(name, testsupport::pdfNamed(name));
  }
  testsupport::RunResult r = run({"batch", batch.path()});
  ASSERT_EQ(0, r.exitCode) << r.err;
  json sent = sandbox.requests();
  ASSERT_EQ(9u, sent.size()) << sent.dump();
  EXPECT_EQ(1u, connectionsOf(sent).size()) << sent.dump();
}

// Each worker of a batch keeps a connection of its own for all its files: N at most.
TEST_F(ConnectionsPerRun, BatchInParallelOpensAConnectionPerWorkerAtMost) {
  testsupport::TempDir batch;
  for (int i = 0; i < 12; ++i) {
    std::string name = "f" + std::to_string(10 + i) + ".pdf";
    batch.write(name, testsupport::pdfNamed(name));
  }
  testsupport::RunResult r = run({"batch", "--parallel", "3", batch.path()});
  ASSERT_EQ(0, r.exitCode) << r.err;
  json sent = sandbox.requests();
  ASSERT_EQ(36u, sent.size()) << sent.dump();
  EXPECT_GE(3u, connectionsOf(sent).size()) << sent.dump();
}

TEST_F(ConnectionsPerRun, ToolServerSessionMakesEveryCallOnOneConnection) {
  std::string output = dir.file("out.pdf");
  std::vector<json> messages = {
      {{"jsonrpc", "2.0"},
       {"id", 1},
       {"method", "initialize"},
       {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}}}},
      {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
      {{"jsonrpc", "2.0"},
       {"id", 2},
       {"method", "tools/call"},
       {"params", {{"name", "submit_pdf"}, {"arguments", {{"url", "https://e.test/a.pdf"}}}}}},
  };
  std::string input;
  for (const json& message : messages) input += message.dump() + "\n";
  // The job ID is not known in advance: the session is run twice, the second time with the
  // calls that need it.
  testsupport::RunResult r = run({"mcp-serve"}, input);
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(r.out, found, std::regex("job_[0-9a-f]{16}"))) << r.out;
  std::string job = found.str();
  sandbox.clearRequests();

  messages.pop_back();
  int id = 3;
  messages.push_back({{"jsonrpc", "2.0"},
                      {"id", id++},
                      {"method", "tools/call"},
                      {"params", {{"name", "get_pdf_usage"}, {"arguments", json::object()}}}});
  for (int i = 0; i < 3; ++i) {
    messages.push_back({{"jsonrpc", "2.0"},
                        {"id", id++},
                        {"method", "tools/call"},
                        {"params", {{"name", "get_pdf_job"}, {"arguments", {{"job_id", job}}}}}});
  }
  messages.push_back(
      {{"jsonrpc", "2.0"},
       {"id", id++},
       {"method", "tools/call"},
       {"params",
        {{"name", "download_pdf"}, {"arguments", {{"job_id", job}, {"output_path", output}}}}}});
  input.clear();
  for (const json& message : messages) input += message.dump() + "\n";
  r = run({"mcp-serve"}, input);
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("\"isError\":true")) << r.out;
  json sent = sandbox.requests();
  // The usage, three job reads, and the status read and the artifact of the download.
  ASSERT_EQ(6u, sent.size()) << sent.dump();
  EXPECT_EQ(1u, connectionsOf(sent).size()) << sent.dump();
}

TEST_F(ConnectionsPerRun, EachRunOpensItsOwn) {
  ASSERT_EQ(0, run({"usage"}).exitCode);
  ASSERT_EQ(0, run({"usage"}).exitCode);
  EXPECT_EQ(2u, connectionsOf(sandbox.requests()).size());
}

// The real clock, whose pauses each last until the sandbox has closed every connection it
// holds, as it does once a connection idles: each pause of the poll loop then finds its
// connection closed, however late a busy machine lets the sandbox close it.
class PausesOutlastTheIdleConnections : public platform::Clock {
 public:
  explicit PausesOutlastTheIdleConnections(const testsupport::Sandbox& sandbox)
      : sandbox_(sandbox) {}
  time_point now() override { return real_.now(); }
  void sleepUntil(time_point at) override {
    real_.sleepUntil(at);
    for (const json& connection : sandbox_.connections()) {
      sandbox_.waitForClose(connection.get<std::string>());
    }
  }

 private:
  const testsupport::Sandbox& sandbox_;
  platform::RealClock real_;
};

// A service that closes idle connections after about a second: every pause of the poll loop
// finds its connection closed, and the run goes on without an error.
TEST(ConnectionsClosedWhileIdle, AreReplacedWithoutAnError) {
  testsupport::Sandbox sandbox({"--job-ms", "0", "--keep-alive-s", "1"});
  testsupport::OnlinePlatform p;
  PausesOutlastTheIdleConnections clock(sandbox);
  platform::SystemHttp http{p.env, clock};
  platform::Platform os{p.files, p.env, clock, http, p.random};
  testsupport::TempDir dir;
  base::Config config;
  config.APIKey = sandbox.apiKey();
  config.BaseURL = sandbox.baseURL();
  config.PollInterval = 300ms;
  std::string path = dir.write("report-reads-2.pdf", testsupport::tinyPDF());
  workflow::FixOutcome fixed = workflow::fixFile(platform::Context::background(os), config, path);
  ASSERT_EQ(workflow::FixStop::kNone, fixed.stop) << fixed.cause.message();
  json sent = sandbox.requests();
  ASSERT_EQ(5u, sent.size()) << sent.dump();
  // At least a fresh connection after each of the two pauses (more when the service also
  // closed one between two requests that followed each other).
  EXPECT_LE(3u, connectionsOf(sent).size()) << sent.dump();
}

}  // namespace
