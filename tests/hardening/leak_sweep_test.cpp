// The API key never reaches either output stream, whatever command or tool runs and wherever
// the key turns up: in the service's replies, error bodies, redirect targets and file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

const std::string kPlantedKey = "sk-leak-7f3a9c";
using testsupport::pdfNamed;
using testsupport::tinyPDF;

class LeakSweep : public ::testing::Test {
 protected:
  LeakSweep() : sandbox({"--job-ms", "0", "--api-key", kPlantedKey}) {
    std::filesystem::create_directory(dir.file(kPlantedKey + "-dir"));
    for (const std::string& name :
         {kPlantedKey + ".pdf", kPlantedKey + "-review.pdf", kPlantedKey + "-fail.pdf"}) {
      dir.write(name, tinyPDF());
      dir.write(kPlantedKey + "-dir/" + name, tinyPDF());
    }
  }

  // Runs the program and checks both streams; returns standard output.
  std::string run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& baseURL = "") {
    testsupport::RunResult r = testsupport::runTagmend(
        args,
        {{"TAGMEND_API_KEY", kPlantedKey},
         {"TAGMEND_API_URL", baseURL.empty() ? sandbox.baseURL() : baseURL}},
        input, home.path(), dir.path());
    std::string all = args.empty() ? "" : args[0];
    EXPECT_EQ(std::string::npos, r.out.find(kPlantedKey)) << all << "\n" << r.out;
    EXPECT_EQ(std::string::npos, r.err.find(kPlantedKey)) << all << "\n" << r.err;
    EXPECT_FALSE(r.out.empty() && r.err.empty()) << all;
    return r.out;
  }

  // What the runs kept on the disk (the ledger of paid jobs) holds the key nowhere, and
  // holds something: the sweep reaches it.
  void expectNoKeyInTheirFiles() {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      EXPECT_EQ(std::string::npos, entry.path().string().find(kPlantedKey)) << entry.path();
      if (!entry.is_regular_file()) continue;
      ++files;
      std::string content = testsupport::readFile(entry.path().string()).value_or("");
      EXPECT_EQ(std::string::npos, content.find(kPlantedKey)) << entry.path() << "\n" << content;
    }
    EXPECT_GT(files, 0u);
  }

  void scriptJob(const std::string& id, nlohmann::json record) {
    record["job_id"] = id;
    sandbox.script(
        {{"method", "GET"}, {"path", "/api/v1/jobs/" + id}, {"times", 0}, {"body", record.dump()}});
  }

  std::string submittedID() {
    std::string id;
    for (const auto& r : sandbox.requests()) {
      std::string target = r["target"];
      if (r["method"] == "GET" && target.find("/jobs/job_") != std::string::npos) {
        // The last match wins, so the answer depends on what ran before. Adding 6 skips "/jobs/":
        // "/api/v1/jobs/job_7/pdf" gives "job_7/pdf" here and "job_7" after the cut at the slash
        // below. Scripted ids such as JX lack the job_ prefix and are passed over; with no match
        // the result is empty.
        id = target.substr(target.find("/jobs/") + 6);
      }
    }
    return id.substr(0, id.find('/'));
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

TEST_F(LeakSweep, Commands) {
  scriptJob("JX", {{"status", "failed"},
                   {"error", "the key " + kPlantedKey + " was rejected"},
                   {kPlantedKey, kPlantedKey},
                   {"processing", {{"note", kPlantedKey}}}});
  sandbox.script(
      {{"path", "/api/v1/jobs/J404"}, {"status", 404}, {"body", "no job for " + kPlantedKey}});
  sandbox.script({{"path", "/api/v1/usage"},
                  {"body", nlohmann::json({{"pricing_model", kPlantedKey}}).dump()}});
  scriptJob(
      "JR",
      {{"status", "failed"}, {"retry_available", true}, {"retry_url", "/api/v1/jobs/JR/retry"}});
  sandbox.script({{"method", "POST"},
                  {"path", "/api/v1/jobs/JR/retry"},
                  {"status", 500},
                  {"body", "{\"error\":\"" + kPlantedKey + "\"}"}});
  scriptJob("JD", {{"status", "completed"}});
  sandbox.script({{"path", "/api/v1/jobs/JD/pdf"}, {"status", 404}, {"body", kPlantedKey}});
  sandbox.script({{"path", "/api/v1/jobs/JL"},
                  {"status", 302},
                  {"headers", {{"Location", "http://example.com/" + kPlantedKey}}}});
  sandbox.script({{"path", "/api/v1/jobs/JM"},
                  {"status", 302},
                  {"headers", {{"Location", sandbox.url() + "/moved/" + kPlantedKey}}}});

  run({kPlantedKey + ".pdf"});
  run({kPlantedKey + "-review.pdf"});
  run({kPlantedKey + "-fail.pdf"});
  run({kPlantedKey + "-missing.pdf"});
  run({"submit", kPlantedKey + ".pdf"});
  run({"status", submittedID()});
  run({"status", "JX"});
  run({"status", "J404"});
  run({"status", kPlantedKey});
  run({"status", "JL"});
  run({"status", "JM"});
  run({"usage"});
  run({"retry", "JR"});
  run({"download", "JD", kPlantedKey + "-out.pdf"});
  run({"download", submittedID(), kPlantedKey + "-copy.pdf"});
  run({"download", submittedID(), kPlantedKey + "-copy.pdf"});  // refused: the file exists
  run({"batch", kPlantedKey + "-dir"});
  run({"batch", kPlantedKey + "-missing"});
  run({"status", "J1"}, "", "http://127.0.0.1:1/" + kPlantedKey);
  run({"--key", kPlantedKey, "status", "J1"}, "", "https://user:" + kPlantedKey + "@example.com");
  run({"jobs"});
  run({"jobs", "--refresh"});
  expectNoKeyInTheirFiles();
}

TEST_F(LeakSweep, Tools) {
  scriptJob("JX",
            {{"status", "needs_human_review"}, {"error", kPlantedKey}, {"download_url", "x"}});
  sandbox.script({{"path", "/api/v1/jobs/JX/pdf"}, {"body", kPlantedKey}});
  sandbox.script({{"path", "/api/v1/usage"},
                  {"body", nlohmann::json({{"pricing_model", kPlantedKey}}).dump()}});
  std::vector<nlohmann::json> calls = {
      {{"name", "submit_pdf"}, {"arguments", {{"file_path", dir.file(kPlantedKey + ".pdf")}}}},
      {{"name", "submit_pdf"}, {"arguments", {{"file_path", dir.file(kPlantedKey + "-none.pdf")}}}},
      {{"name", "submit_pdf"},
       {"arguments", {{"url", "https://example.com/" + kPlantedKey + ".pdf"}}}},
      {{"name", "submit_pdf"}, {"arguments", {{"url", "ftp://" + kPlantedKey}}}},
      {{"name", "get_pdf_job"}, {"arguments", {{"job_id", "JX"}}}},
      {{"name", "get_pdf_job"}, {"arguments", {{"job_id", kPlantedKey}}}},
      {{"name", "retry_pdf_job"}, {"arguments", {{"job_id", "JX"}}}},
      {{"name", "get_pdf_usage"}, {"arguments", nlohmann::json::object()}},
      {{"name", "get_pdf_usage"}, {"arguments", {{kPlantedKey, "x"}}}},
      {{"name", "download_pdf"},
       {"arguments", {{"job_id", "JX"}, {"output_path", dir.file(kPlantedKey + "-tool.pdf")}}}},
      {{"name", "download_pdf"},
       {"arguments", {{"job_id", "JX"}, {"output_path", dir.file(kPlantedKey + "-tool.pdf")}}}},
      {{"name", "download_pdf"}, {"arguments", {{"job_id", "JX"}, {"output_path", kPlantedKey}}}},
  };
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n";
  int id = 2;
  for (const auto& params : calls) {
    input += nlohmann::json(
                 {{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", params}})
                 .dump() +
             "\n";
  }
  std::string out = run({"mcp-serve"}, input);
  EXPECT_EQ(static_cast<long>(calls.size()) + 1, std::count(out.begin(), out.end(), '\n'));
  EXPECT_NE(std::string::npos, out.find("[REDACTED]"));
  expectNoKeyInTheirFiles();
}

}  // namespace
