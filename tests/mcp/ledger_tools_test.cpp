// The tools over the ledger of paid jobs, through the whole server in the process, over the
// fake service and a fake clock: a content already paid for is not paid for again, and a
// folder is worked in calls of bounded time that go on where the last one stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "mcp/credit_limit.h"
#include "mcp/server.h"
#include "support/fake_service.h"
#include "support/fakes.h"
#include "support/streams.h"

namespace {

using nlohmann::json;
using testsupport::FakeHttp;
using testsupport::FakeService;

// What a limit's refusal says.
std::string limitReached(int limit) {
  return "the credit limit per session (TAGMEND_MCP_CREDIT_LIMIT, or the bundle's setting) is "
         "reached: " +
         std::to_string(limit) + (limit == 1 ? " credit" : " credits") +
         "; start a new session or raise the limit";
}

// One tool call's result: its structured content (or its error text) and the note after it.
struct Answer {
  bool error = false;
  json value;                  // structuredContent, or the error's text
  std::string note;            // the second text; empty when none
  std::vector<json> progress;  // the progress notifications before it
};

// A world with a ledger of its own in which sessions of the server run one after another.
struct ToolWorld : testsupport::ServiceWorld<> {
  ToolWorld() {
    config.APIKey = "sk-tools-test-4d2";
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
    // The organization's balance, which a plan reads.
    service.intercept = [](const platform::HttpRequest& r) -> std::optional<FakeHttp::Reply> {
      if (r.method != "GET" || FakeService::pathOf(r) != "/usage") return std::nullopt;
      return FakeHttp::Reply{200, {}, R"({"available_documents":2})", "", false};
    };
  }

  std::string pdf(const std::string& name) {
    return dir.write(name, FakeService::artifact() + "% " + name + "\n");
  }

  // One session: each call a tool name and its arguments, with a progress token.
  std::vector<Answer> session(const std::vector<std::pair<std::string, json>>& calls) {
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    int id = 1;
    for (const auto& [tool, arguments] : calls) {
      json params = {{"name", tool}, {"arguments", arguments}, {"_meta", {{"progressToken", id}}}};
      input +=
          json({{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"}, {"params", params}})
              .dump() +
          "\n";
    }
    testsupport::StringReader in(input);
    testsupport::StringWriter out;
    base::Error err = mcp::serveMCP(ctx(), config, in, out);
    EXPECT_FALSE(err) << err.message();
    std::vector<Answer> results;
    std::vector<json> progress;
    std::istringstream lines(out.text());
    for (std::string line; std::getline(lines, line);) {
      json message = json::parse(line);
      if (message.value("method", "") == "notifications/progress") {
        progress.push_back(message["params"]);
        continue;
      }
      if (message.at("id") == 0) continue;
      const json& r = message.at("result");
      Answer result;
      result.error = r.at("isError").get<bool>();
      result.value = result.error ? r["content"][0]["text"] : r["structuredContent"];
      if (r["content"].size() > 1) result.note = r["content"][1]["text"].get<std::string>();
      result.progress = std::move(progress);
      progress.clear();
      results.push_back(std::move(result));
    }
    EXPECT_EQ(calls.size(), results.size()) << out.text();
    return results;
  }

  // The requests sent since the last look, as "METHOD PATH".
  std::vector<std::string> requests() {
    std::vector<std::string> lines;
    const std::vector<platform::HttpRequest>& sent = http.sent();
    for (; seen < sent.size(); ++seen) {
      lines.push_back(sent[seen].method + " " + FakeService::pathOf(sent[seen]));
    }
    return lines;
  }

  testsupport::TempDir state;
  std::size_t seen = 0;
};

json fileArgument(const std::string& path) { return {{"file_path", path}}; }

// A content whose job runs or ended with an artifact has that job returned, sending nothing
// and counting nothing against the session's limit: with a limit of two, the third file
// still goes out after the copy of the first.
TEST(SubmitPDF, ReturnsTheJobOfAContentAlreadyPaidForAndSendsNothing) {
  ToolWorld w;
  w.env.set(mcp::kCreditLimitVariable, "2");
  const std::string a = w.pdf("a.pdf");
  const std::string copy = w.dir.write("copy of a.pdf", *testsupport::readFile(a));
  std::vector<Answer> r = w.session({{"submit_pdf", fileArgument(a)},
                                     {"submit_pdf", fileArgument(copy)},
                                     {"submit_pdf", fileArgument(w.pdf("b.pdf"))},
                                     {"submit_pdf", fileArgument(w.pdf("c.pdf"))}});
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ("J1", r[0].value["job_id"]);
  EXPECT_EQ(json::parse(R"({"job_id":"J1","resumed":true,"status":"queued"})"), r[1].value);
  EXPECT_EQ(
      "Job J1 was made from the same content before (status \"queued\"): it is returned in place "
      "of a new job, and no credit was spent. Follow it with wait_for_pdf_job, then download_pdf.",
      r[1].note);
  EXPECT_EQ("", r[0].note);
  EXPECT_EQ("J2", r[2].value["job_id"]);
  EXPECT_EQ(limitReached(2), r[3].value);
  EXPECT_EQ(std::vector<std::string>({"POST /jobs", "POST /jobs"}), w.requests());
  EXPECT_EQ(2, w.service.spent());
}

// While another run holds the content and has no job of it yet, the submission waits for it,
// then says so, sending nothing.
TEST(SubmitPDF, WaitsForAnotherRunSendingTheSameContent) {
  ToolWorld w;
  const std::string path = w.pdf("a.pdf");
  ledger::Opened other = ledger::open(w.os, w.config);
  ASSERT_TRUE(other.ledger) << other.notice;
  base::Result<ledger::Content> content = testsupport::contentOf(w.ctx(), path);
  ASSERT_TRUE(content);
  base::Result<std::unique_ptr<ledger::Claim>> held =
      other.ledger->tryClaim(w.config.BaseURL, *content);
  ASSERT_TRUE(held && *held);
  const platform::Clock::time_point start = w.clock.now();
  std::vector<Answer> r = w.session({{"submit_pdf", fileArgument(path)}});
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("another run of tagmend is working on the same content; see tagmend jobs", r[0].value);
  EXPECT_EQ(std::chrono::seconds(45), w.clock.now() - start);
  EXPECT_TRUE(w.requests().empty());

  // Once the other run's job is entered, it is the one returned.
  ledger::Accepted accepted = ledger::uploadAccepted(w.os, *service::readUpload(w.ctx(), path));
  accepted.jobID = "J7";
  accepted.status = "queued";
  ASSERT_FALSE(other.ledger->recordAccepted(w.config.BaseURL, accepted));
  r = w.session({{"submit_pdf", fileArgument(path)}});
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(json::parse(R"({"job_id":"J7","resumed":true,"status":"queued"})"), r[0].value);
  EXPECT_TRUE(w.requests().empty());
}

// What the ledger last read of a content's job decides: a failed one is sent again, a review
// or a completed one is returned. Reading the job enters its status.
TEST(SubmitPDF, SendsAgainOnlyAContentWhoseJobFailed) {
  struct Case {
    const char* name;
    const char* status;
    bool resumed;
  };
  const Case cases[] = {
      {"ok.pdf", "completed", true},
      {"review.pdf", "needs_human_review", true},
      {"fail.pdf", "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolWorld w;
    const std::string path = w.pdf(c.name);
    std::vector<Answer> r = w.session({{"submit_pdf", fileArgument(path)},
                                       {"get_pdf_job", {{"job_id", "J1"}}},
                                       {"submit_pdf", fileArgument(path)}});
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(c.status, r[1].value["status"]);
    if (c.resumed) {
      EXPECT_EQ(json({{"job_id", "J1"}, {"resumed", true}, {"status", c.status}}), r[2].value);
      EXPECT_EQ(std::vector<std::string>({"POST /jobs", "GET /jobs/J1"}), w.requests());
    } else {
      EXPECT_EQ("J2", r[2].value["job_id"]);
      EXPECT_FALSE(r[2].value.contains("resumed"));
      EXPECT_EQ(std::vector<std::string>({"POST /jobs", "GET /jobs/J1", "POST /jobs"}),
                w.requests());
    }
  }
}

// A retry of a job whose content was sent again since, and whose later job runs, returns that
// job; once the later job failed too, the retry goes out as asked.
TEST(RetryPDFJob, ReturnsALaterJobOfTheSameContentThatStillRuns) {
  ToolWorld w;
  w.env.set(mcp::kCreditLimitVariable, "3");
  const std::string path = w.pdf("fail.pdf");
  std::vector<Answer> r = w.session({{"submit_pdf", fileArgument(path)},
                                     {"get_pdf_job", {{"job_id", "J1"}}},
                                     {"submit_pdf", fileArgument(path)},
                                     {"retry_pdf_job", {{"job_id", "J1"}}},
                                     {"get_pdf_job", {{"job_id", "J2"}}},
                                     {"retry_pdf_job", {{"job_id", "J1"}}},
                                     {"submit_pdf", fileArgument(w.pdf("other.pdf"))}});
  ASSERT_EQ(7u, r.size());
  EXPECT_EQ("J2", r[2].value["job_id"]);
  EXPECT_EQ(json::parse(R"({"job_id":"J2","resumed":true,"status":"queued"})"), r[3].value);
  EXPECT_NE("", r[3].note);
  EXPECT_EQ("failed", r[4].value["status"]);
  EXPECT_EQ("J1", r[5].value["job_id"]);
  EXPECT_FALSE(r[5].value.contains("resumed"));
  // Two submissions and one retry: the resumed retry counted nothing.
  EXPECT_EQ(limitReached(3), r[6].value);
  EXPECT_EQ(std::vector<std::string>({"POST /jobs", "GET /jobs/J1", "POST /jobs", "GET /jobs/J2",
                                      "GET /jobs/J1", "POST /jobs/J1/retry"}),
            w.requests());
}

json folderArguments(const std::string& folder, json more = json::object()) {
  more["folder"] = folder;
  return more;
}

// A session's limit stops the folder part way; a second session finishes it, and every file
// is paid for once.
TEST(FixPDFFolder, SpendsWhatTheSessionsLimitLeavesAndASecondSessionFinishes) {
  ToolWorld w;
  for (int i = 1; i <= 5; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
  w.env.set(mcp::kCreditLimitVariable, "3");
  testsupport::TempDir elsewhere;
  const std::string late = elsewhere.write("late.pdf", "%PDF-1.7\n% late\n");
  std::vector<Answer> first = w.session({{"fix_pdf_folder", folderArguments(w.dir.path())},
                                         {"fix_pdf_folder", folderArguments(w.dir.path())},
                                         {"submit_pdf", fileArgument(late)}});
  ASSERT_EQ(3u, first.size());
  const json& run = first[0].value;
  EXPECT_EQ(5, run["total_files"]);
  EXPECT_EQ(json::parse(R"({"completed":3,"error":0,"failed":0,"held":2,"in_progress":0,)"
                        R"("needs_human_review":0,"not_started":0,"refused":0,"skipped":0,)"
                        R"("stale":0})"),
            run["statuses"]);
  EXPECT_EQ(3, run["credits_spent"]);
  EXPECT_EQ(0, run["session_credits_left"]);
  EXPECT_EQ(true, run["finished"]);
  EXPECT_EQ(
      "No credit was left for 2 files: this session's credit limit (TAGMEND_MCP_CREDIT_LIMIT, or "
      "the bundle's setting) is reached. Start a new session or raise the limit, then call "
      "fix_pdf_folder again.",
      first[0].note);
  // The progress: the files ended, of all of them.
  ASSERT_FALSE(first[0].progress.empty());
  EXPECT_EQ(0, first[0].progress.front()["progress"]);
  EXPECT_EQ(5, first[0].progress.back()["progress"]);
  EXPECT_EQ(5, first[0].progress.back()["total"]);
  // A call at the limit still goes over the folder, spending nothing.
  EXPECT_EQ(0, first[1].value["credits_spent"]);
  EXPECT_EQ(3, first[1].value["statuses"]["skipped"]);
  EXPECT_EQ(limitReached(3), first[2].value);
  EXPECT_EQ(3, w.uploads());

  w.env.set(mcp::kCreditLimitVariable, "");
  std::vector<Answer> second = w.session({{"fix_pdf_folder", folderArguments(w.dir.path())}});
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(2, second[0].value["credits_spent"]);
  EXPECT_EQ(3, second[0].value["statuses"]["skipped"]);
  EXPECT_EQ(2, second[0].value["statuses"]["completed"]);
  EXPECT_EQ(8, second[0].value["session_credits_left"]);
  EXPECT_EQ("", second[0].note);
  EXPECT_EQ(5, w.uploads());
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(std::filesystem::exists(w.dir.file("f" + std::to_string(i) + "_fixed.pdf")));
  }
}

// A job still running when the call's time is up stays at the service and in the ledger: the
// next call follows it, paying nothing again.
TEST(FixPDFFolder, LeavesAJobUnderWayToTheNextCall) {
  ToolWorld w;
  w.pdf("slow.pdf");
  bool running = true;
  w.service.intercept = [&](const platform::HttpRequest& r) -> std::optional<FakeHttp::Reply> {
    if (running && r.method == "GET" && FakeService::pathOf(r) == "/jobs/J1") {
      return FakeHttp::Reply{200, {}, R"({"job_id":"J1","status":"processing"})", "", false};
    }
    return std::nullopt;
  };
  const platform::Clock::time_point start = w.clock.now();
  std::vector<Answer> first =
      w.session({{"fix_pdf_folder", folderArguments(w.dir.path(), {{"wait_seconds", 7}})}});
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(std::chrono::seconds(7), w.clock.now() - start);
  EXPECT_EQ(1, first[0].value["statuses"]["in_progress"]);
  EXPECT_EQ(false, first[0].value["finished"]);
  EXPECT_EQ(1, first[0].value["credits_spent"]);
  EXPECT_EQ(json::parse(R"([{"input":"slow.pdf","job_id":"J1","status":"in_progress"}])"),
            first[0].value["files"]);
  EXPECT_EQ(
      "The folder is not finished: 1 file under way or not started yet. Call fix_pdf_folder again "
      "with the same arguments to go on; nothing paid for is paid again.",
      first[0].note);

  running = false;
  std::vector<Answer> second = w.session({{"fix_pdf_folder", folderArguments(w.dir.path())}});
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(1, second[0].value["statuses"]["completed"]);
  EXPECT_EQ(0, second[0].value["credits_spent"]);
  EXPECT_EQ(true, second[0].value["files"][0]["resumed"]);
  EXPECT_EQ(1, w.uploads());
  EXPECT_TRUE(std::filesystem::exists(w.dir.file("slow_fixed.pdf")));
}

// Whatever the folder's size, the result names 25 files at most: those that need a person
// first, in the order of the files, then the others.
TEST(FixPDFFolder, NamesTheFilesThatNeedAPersonFirstAndAtMost25) {
  ToolWorld w;
  std::set<std::string> forAPerson = {"f05-fail.pdf", "f10-review.pdf", "f17-fail.pdf",
                                      "f33-fail.pdf"};
  for (int i = 0; i < 40; ++i) {
    std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
    if (forAPerson.count(name + "-fail.pdf") > 0) name += "-fail";
    if (forAPerson.count(name + "-review.pdf") > 0) name += "-review";
    w.pdf(name + ".pdf");
  }
  w.env.set(mcp::kCreditLimitVariable, "40");
  std::vector<Answer> r = w.session({{"fix_pdf_folder", folderArguments(w.dir.path())}});
  ASSERT_EQ(1u, r.size());
  const json& run = r[0].value;
  EXPECT_EQ(36, run["statuses"]["completed"]);
  EXPECT_EQ(3, run["statuses"]["error"]);
  EXPECT_EQ(1, run["statuses"]["needs_human_review"]);
  ASSERT_EQ(25u, run["files"].size());
  EXPECT_EQ(15, run["files_not_listed"]);
  std::vector<std::string> listed;
  for (const json& file : run["files"]) listed.push_back(file["input"].get<std::string>());
  EXPECT_EQ(std::vector<std::string>({"f05-fail.pdf", "f10-review.pdf", "f17-fail.pdf",
                                      "f33-fail.pdf", "f00.pdf", "f01.pdf"}),
            std::vector<std::string>(listed.begin(), listed.begin() + 6));
  EXPECT_EQ("error", run["files"][0]["status"]);
  EXPECT_EQ("needs_human_review", run["files"][1]["status"]);
}

// The tree and the output folder are the batch's own: without `recursive` the PDFs below are
// only counted, with it they are fixed too, into the output folder's tree.
TEST(FixPDFFolder, TakesTheTreeAndAnOutputFolderAsTheBatchDoes) {
  ToolWorld w;
  w.pdf("top.pdf");
  std::filesystem::create_directory(w.dir.file("sub"));
  w.pdf((std::filesystem::path("sub") / "below.pdf").string());
  testsupport::TempDir outputs;
  std::vector<Answer> r = w.session(
      {{"plan_pdf_folder", folderArguments(w.dir.path())},
       {"fix_pdf_folder",
        folderArguments(w.dir.path(), {{"recursive", true}, {"output_folder", outputs.path()}})},
       {"fix_pdf_folder", folderArguments(w.dir.path(), {{"recursive", "yes"}})}});
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(1, r[0].value["total_files"]);
  EXPECT_EQ(1, r[0].value["not_entered"]);
  EXPECT_EQ(2, r[1].value["total_files"]);
  EXPECT_EQ(2, r[1].value["statuses"]["completed"]);
  EXPECT_FALSE(r[1].value.contains("not_entered"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(outputs.path()) / "top.pdf"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(outputs.path()) / "sub" / "below.pdf"));
  EXPECT_EQ("recursive must be true or false", r[2].value);
}

TEST(FixPDFFolder, TakesNoMoreCreditsThanTheSessionLeaves) {
  ToolWorld w;
  for (int i = 1; i <= 3; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
  w.env.set(mcp::kCreditLimitVariable, "2");
  std::vector<Answer> r =
      w.session({{"fix_pdf_folder", folderArguments(w.dir.path(), {{"max_credits", 3}})},
                 {"fix_pdf_folder", folderArguments(w.dir.path(), {{"max_credits", 1}})}});
  ASSERT_EQ(2u, r.size());
  EXPECT_TRUE(r[0].error);
  EXPECT_EQ(
      "max_credits must not exceed the 2 credits this session may still reserve "
      "(TAGMEND_MCP_CREDIT_LIMIT, or the bundle's setting)",
      r[0].value);
  EXPECT_EQ(1, r[1].value["credits_spent"]);
  EXPECT_EQ(2, r[1].value["statuses"]["held"]);
  EXPECT_EQ(
      "No credit was left for 2 files within max_credits: call fix_pdf_folder again with a larger "
      "max_credits (this session may reserve 1 more).",
      r[1].note);
  EXPECT_EQ(1, w.uploads());
}

// Without the ledger, a job left running would be paid for again: the folder's fix refuses.
TEST(FixPDFFolder, NeedsTheLedger) {
  ToolWorld w;
  w.pdf("a.pdf");
  w.env.set("XDG_STATE_HOME", "");
  w.env.set("LOCALAPPDATA", "");
  w.env.set("HOME", "");
  w.env.set("USERPROFILE", "");
  std::vector<Answer> r = w.session({{"fix_pdf_folder", folderArguments(w.dir.path())}});
  ASSERT_EQ(1u, r.size());
  EXPECT_TRUE(r[0].error);
  EXPECT_EQ(
      "fix_pdf_folder works only with the ledger of paid jobs; the ledger of paid jobs has "
      "no place: " +
          platform::noStateDirectory() + "; this run keeps no record of the jobs it pays for",
      r[0].value);
  EXPECT_EQ(0, w.uploads());
}

// The plan sends nothing but the read of the balance, and says what the folder needs against
// what the session may still spend.
TEST(PlanPDFFolder, SaysWhatTheFolderNeedsAndSendsNothing) {
  ToolWorld w;
  for (int i = 1; i <= 3; ++i) w.pdf("f" + std::to_string(i) + ".pdf");
  w.dir.write("broken_fixed.pdf", "not mine");
  w.dir.write("z-empty.pdf", "");
  w.env.set(mcp::kCreditLimitVariable, "1");
  std::vector<Answer> r = w.session({{"plan_pdf_folder", folderArguments(w.dir.path())},
                                     {"fix_pdf_folder", folderArguments(w.dir.path())},
                                     {"plan_pdf_folder", folderArguments(w.dir.path())}});
  ASSERT_EQ(3u, r.size());
  const json& before = r[0].value;
  EXPECT_EQ(5, before["total_files"]);
  EXPECT_EQ(json::parse(R"({"download":0,"failed":0,"follow":0,"hold":0,"refuse":1,"skip":1,)"
                        R"("stale":0,"submit":3})"),
            before["actions"]);
  EXPECT_EQ(3, before["credits"]);
  EXPECT_EQ(2, before["available_documents"]);
  EXPECT_EQ(1, before["short_by"]);
  EXPECT_EQ(1, before["session_credits_left"]);
  // The file that needs a person comes first, then the others in their order.
  EXPECT_EQ(json::parse(R"({"action":"refuse","error":"PDF must be a regular file between 1 byte )"
                        R"(and 25 MB; the server also enforces 25 pages","input":"z-empty.pdf"})"),
            before["files"][0]);
  EXPECT_EQ("broken_fixed.pdf", before["files"][1]["input"]);
  EXPECT_EQ(5u, before["files"].size());
  EXPECT_FALSE(before.contains("files_not_listed"));
  EXPECT_EQ(
      "Fixing this folder takes 3 credits and this session may reserve 1 more "
      "(TAGMEND_MCP_CREDIT_LIMIT, or the bundle's setting): fix_pdf_folder holds back the files "
      "beyond that for another session or a higher limit.",
      r[0].note);
  const json& after = r[2].value;
  EXPECT_EQ(2, after["actions"]["submit"]);
  EXPECT_EQ(2, after["actions"]["skip"]);
  EXPECT_EQ(0, after["session_credits_left"]);
  EXPECT_EQ(1, w.uploads());
}

}  // namespace
