// Archives, not files: the built program against the sandbox. A run cut short and run again,
// two runs at once, and a batch that keeps many files in flight pay once per document, as the
// sandbox's balance shows; a dry run sends nothing; the credit limit stops at its number; the
// ledger lists the jobs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "ledger/ledger.h"
#include "platform/files.h"
#include "support/fake_service.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using nlohmann::json;
using testsupport::RunResult;

using testsupport::pdfNamed;
using testsupport::tinyPDF;

class Archive : public ::testing::Test {
 protected:
  explicit Archive(std::vector<std::string> sandboxArgs = {"--job-ms", "0"})
      : sandbox(std::move(sandboxArgs)) {}

  std::map<std::string, std::string> env() const {
    return {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}};
  }
  RunResult tagmend(const std::vector<std::string>& args) {
    return testsupport::runTagmend(args, env(), "", home.path(), dir.path());
  }
  std::unique_ptr<testsupport::StartedTagmend> start(const std::vector<std::string>& args,
                                                     const std::string& name) {
    return std::make_unique<testsupport::StartedTagmend>(
        args, env(), home.path(), dir.path(), home.file(name + ".out"), home.file(name + ".err"));
  }
  std::string outputOf(const std::string& name) {
    return testsupport::readFile(home.file(name + ".out")).value_or("");
  }
  std::string errorOf(const std::string& name) {
    return testsupport::readFile(home.file(name + ".err")).value_or("");
  }

  // The uploads the sandbox took, and the jobs it holds (each upload accepted made one).
  int uploads() const {
    int n = 0;
    for (const json& request : sandbox.requests()) {
      n += request["method"] == "POST" && request["target"] == "/api/v1/jobs";
    }
    return n;
  }
  int available() const {
    testsupport::SandboxReply reply =
        sandbox.send("GET", "/api/v1/usage", {"Authorization: Bearer " + sandbox.apiKey()});
    return json::parse(reply.body).value("available_documents", -1);
  }
  // Waits, with a generous bound, until the sandbox received a request that `seen` accepts.
  bool waitForRequest(const std::function<bool(const json&)>& seen) {
    for (int i = 0; i < 6000; ++i) {
      for (const json& request : sandbox.requests()) {
        if (seen(request)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

class SlowArchive : public Archive {
 protected:
  SlowArchive() : Archive({"--job-ms", "1500"}) {}
};

// After Ctrl+C or a hard kill while the job runs, the same command follows that job.
TEST_F(SlowArchive, AFixRunAgainAfterItWasStoppedFollowsTheSameJob) {
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal);
    // Two status reads say "processing", whatever the time: the signal comes during the
    // first run's pause after the first, however late a busy machine lets it come.
    std::string name = "report-" + std::to_string(signal) + "-reads-2.pdf";
    dir.write(name, pdfNamed(name));
    sandbox.clearRequests();
    int before = available();
    auto first = start({name}, "first");
    std::string jobID;
    ASSERT_TRUE(waitForRequest([&](const json& request) {
      std::smatch found;
      std::string target = request["target"];
      if (request["method"] != "GET" ||
          !std::regex_match(target, found, std::regex("/api/v1/jobs/(job_[0-9a-f]+)"))) {
        return false;
      }
      jobID = found[1];
      return true;
    }));
    ASSERT_TRUE(first->signal(signal));
    EXPECT_EQ(128 + signal, first->wait());
    EXPECT_FALSE(std::filesystem::exists(dir.file(name.substr(0, name.size() - 4) + "_fixed.pdf")));

    RunResult again = tagmend({name});
    ASSERT_EQ(0, again.exitCode) << again.err;
    json record = json::parse(again.out);
    EXPECT_EQ(jobID, record.value("job_id", ""));
    EXPECT_EQ(true, record.value("resumed", false));
    EXPECT_EQ("completed", record.value("status", ""));
    EXPECT_EQ(1, uploads());
    EXPECT_EQ(before - 1, available());
  }
}

// Cut short at moments chosen at random and run again, a batch pays once per file. An upload
// that the interruption cut after it had gone out in full, whose job the service may have
// made without the run learning its ID, is the one thing that may be paid twice: its record
// says so, and the count allows for it.
TEST_F(Archive, ABatchInterruptedAndRunAgainPaysOncePerFile) {
  const int files = 10;
  for (int i = 0; i < files; ++i) {
    std::string name = "doc-" + std::to_string(10 + i) + (i % 3 == 0 ? "-reads-2" : "") + ".pdf";
    dir.write(name, pdfNamed(name));
  }
  int before = available();
  std::mt19937 random{std::random_device{}()};
  int unknown = 0;  // uploads whose job the run could not learn
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto run = start({"batch", "--parallel", "4", "."}, "round");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random)));
    run->signal(SIGINT);
    int status = run->wait();
    EXPECT_TRUE(status == 130 || status == 0 || status == 1) << status << errorOf("round");
    json records = json::parse(outputOf("round"), nullptr, false);
    if (!records.is_array()) continue;
    for (const json& record : records) {
      unknown += record.value("error", "").rfind("interrupted after the upload was sent", 0) == 0;
    }
  }
  RunResult last = tagmend({"batch", "--parallel", "4", "."});
  ASSERT_EQ(0, last.exitCode) << last.err << last.out;
  for (const json& record : json::parse(last.out)) {
    std::string status = record.value("status", "");
    EXPECT_TRUE(status == "completed" || status == "skipped") << record.dump();
  }
  for (int i = 0; i < files; ++i) {
    std::string stem = "doc-" + std::to_string(10 + i) + (i % 3 == 0 ? "-reads-2" : "");
    EXPECT_TRUE(std::filesystem::exists(dir.file(stem + "_fixed.pdf"))) << stem;
  }
  EXPECT_EQ(files + unknown, uploads());
  EXPECT_EQ(before - files - unknown, available());
}

class LargeArchive : public Archive {
 protected:
  LargeArchive() : Archive({"--job-ms", "0", "--annual-credits", "10000"}) {}
};

// Hard kills at moments drawn at random over a batch of 2,000 files: the ledger holds each
// job from the moment the service accepted it, so a kill costs at most the one upload in
// flight, and the run that follows pays for nothing twice.
TEST_F(LargeArchive, KillsAtRandomMomentsCostAtMostOneCreditEach) {
  const int files = 2000, kills = 4;
  for (int i = 0; i < files; ++i) {
    std::string name = "doc-" + std::to_string(10000 + i) + ".pdf";
    dir.write(name, pdfNamed(name));
  }
  const int before = available();
  std::mt19937 random(20270104);
  std::uniform_int_distribution<int> step(50, files / kills - 50);
  int target = 0;
  for (int kill = 0; kill < kills; ++kill) {
    target += step(random);
    auto run = start({"batch", "."}, "run" + std::to_string(kill));
    // Killed once the service took `target` uploads in all; ten minutes bound a run that
    // stopped short of it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (before - available() < target) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the run stopped before " << target;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run->signal(SIGKILL);
    run->wait();
  }
  RunResult r = tagmend({"batch", "."});
  ASSERT_EQ(0, r.exitCode) << r.err.substr(0, 2000);
  json records = json::parse(r.out);
  ASSERT_EQ(static_cast<std::size_t>(files), records.size());
  for (int i = 0; i < files; ++i) {
    ASSERT_TRUE(
        std::filesystem::exists(dir.file("doc-" + std::to_string(10000 + i) + "_fixed.pdf")))
        << i;
  }
  const int spent = before - available();
  EXPECT_GE(spent, files);
  EXPECT_LE(spent, files + kills);
}

// Two runs over one folder at once: each file is sent by one of them.
TEST_F(SlowArchive, TwoBatchesStartedTogetherPayOncePerFile) {
  const int files = 8;
  for (int i = 0; i < files; ++i) {
    std::string name = "doc-" + std::to_string(i) + ".pdf";
    dir.write(name, pdfNamed(name));
  }
  int before = available();
  auto one = start({"batch", "--parallel", "3", "."}, "one");
  auto two = start({"batch", "."}, "two");
  EXPECT_EQ(0, one->wait()) << errorOf("one");
  EXPECT_EQ(0, two->wait()) << errorOf("two");
  for (const char* run : {"one", "two"}) {
    json records = json::parse(outputOf(run));
    ASSERT_EQ(static_cast<std::size_t>(files), records.size()) << run;
    for (const json& record : records) {
      std::string status = record.value("status", "");
      EXPECT_TRUE(status == "completed" || status == "skipped") << run << " " << record.dump();
    }
  }
  for (int i = 0; i < files; ++i) {
    EXPECT_TRUE(std::filesystem::exists(dir.file("doc-" + std::to_string(i) + "_fixed.pdf")));
  }
  EXPECT_EQ(files, uploads());
  EXPECT_EQ(before - files, available());
}

// The claim on a content is a lock of the file system: a process that holds it keeps every
// other run off that content, and its end frees it.
TEST_F(Archive, AContentHeldByAnotherProcessIsNotSent) {
  dir.write("report.pdf", tinyPDF());
  testsupport::OnlinePlatform held;
  held.env.set("HOME", home.path());
  ledger::Opened opened = ledger::open(held.os, base::Config{});
  ASSERT_TRUE(opened.ledger) << opened.notice;
  ledger::Ledger* ledger = opened.ledger.get();
  platform::Context ctx = platform::Context::background(held.os);
  base::Result<ledger::Content> content = testsupport::contentOf(ctx, dir.file("report.pdf"));
  ASSERT_TRUE(content);
  auto claim = ledger->tryClaim(sandbox.baseURL(), *content);
  ASSERT_TRUE(claim && *claim);

  RunResult r = tagmend({"--wait-timeout", "2s", "report.pdf"});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: another run of tagmend is working on the same content; see tagmend jobs\n",
            r.err);
  r = tagmend({"--wait-timeout", "2s", "batch", "."});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ(0, uploads());

  claim->reset();
  r = tagmend({"report.pdf"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(1, uploads());
}

TEST_F(Archive, ADryRunSendsNothingButOneReadOfTheBalance) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) dir.write(name, pdfNamed(name));
  dir.write("b_fixed.pdf", "earlier");
  dir.write("d.pdf", "");
  RunResult r = tagmend({"batch", "--dry-run", "--max-credits", "1", "."});
  ASSERT_EQ(0, r.exitCode) << r.err;
  json plan = json::parse(r.out);
  EXPECT_EQ(1, plan.value("credits", -1));
  EXPECT_EQ(available(), plan.value("available_documents", -1));
  std::vector<std::string> actions;
  for (const json& file : plan["files"]) actions.push_back(file.value("action", "?"));
  EXPECT_EQ((std::vector<std::string>{"submit", "skip", "hold", "refuse"}), actions);
  json requests = sandbox.requests();
  ASSERT_EQ(2u, requests.size()) << requests.dump();  // the run's read and the test's own
  EXPECT_EQ("/api/v1/usage", requests[0]["target"]);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a_fixed.pdf")));
}

TEST_F(Archive, TheCreditLimitStopsAtItsNumber) {
  for (int i = 0; i < 5; ++i) {
    std::string name = "doc-" + std::to_string(i) + ".pdf";
    dir.write(name, pdfNamed(name));
  }
  int before = available();
  RunResult r = tagmend({"batch", "--parallel", "3", "--max-credits", "2", "."});
  // Files held back by the limit are no failures: a schedule runs again another day.
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("", r.err);
  std::vector<std::string> held;
  for (const json& record : json::parse(r.out)) {
    if (record.value("status", "") != "held") continue;
    EXPECT_EQ("not submitted; this run's limit of 2 credits is reached",
              record.value("reason", ""));
    held.push_back(record.value("input", ""));
  }
  // The limit keeps back the files after those it lets go, in their order.
  EXPECT_EQ((std::vector<std::string>{"doc-2.pdf", "doc-3.pdf", "doc-4.pdf"}), held);
  EXPECT_EQ(2, uploads());
  EXPECT_EQ(before - 2, available());
}

// With files in flight at once, the array is the one a run of one file at a time prints, bar
// the job IDs, and so is the line that ends it.
TEST_F(Archive, InParallelABatchPrintsWhatOneAtATimePrints) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("doc-" + std::to_string(10 + i) +
                    (i == 3   ? "-fail"
                     : i == 5 ? "-review"
                     : i == 7 ? "-reads-1"
                              : "") +
                    ".pdf");
  }
  auto runIn = [&](const std::vector<std::string>& flags) {
    testsupport::TempDir folder, ownHome;
    for (const std::string& name : names) folder.write(name, pdfNamed(name));
    folder.write("doc-11.pdf", "");
    std::vector<std::string> args = {"batch"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(".");
    RunResult r = testsupport::runTagmend(args, env(), "", ownHome.path(), folder.path());
    r.out = std::regex_replace(r.out, std::regex("job_[0-9a-f]{16}"), "JOB");
    return r;
  };
  RunResult serial = runIn({});
  RunResult parallel = runIn({"--parallel", "8"});
  EXPECT_EQ(1, serial.exitCode);
  EXPECT_EQ("tagmend: 2 of 12 files were not fixed: 1 failed, 1 refused\n", serial.err);
  EXPECT_EQ(serial.exitCode, parallel.exitCode);
  EXPECT_EQ(serial.err, parallel.err);
  EXPECT_EQ(serial.out, parallel.out);
}

TEST_F(Archive, JobsListsTheLedgerNewestFirst) {
  // Without a ledger: nothing, and no key needed.
  RunResult r = testsupport::runTagmend({"jobs"}, {}, "", home.path(), dir.path());
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("[]\n", r.out);

  dir.write("a.pdf", pdfNamed("a.pdf"));
  dir.write("b.pdf", pdfNamed("b.pdf"));
  ASSERT_EQ(0, tagmend({"a.pdf"}).exitCode);
  RunResult submitted = tagmend({"submit", "b.pdf"});
  ASSERT_EQ(0, submitted.exitCode);
  std::string b = json::parse(submitted.out)["job_id"];
  sandbox.clearRequests();

  r = testsupport::runTagmend({"jobs"}, {}, "", home.path(), dir.path());
  ASSERT_EQ(0, r.exitCode) << r.err;
  json jobs = json::parse(r.out);
  ASSERT_EQ(2u, jobs.size()) << r.out;
  EXPECT_EQ(b, jobs[0].value("job_id", ""));
  EXPECT_EQ("queued", jobs[0].value("status", ""));
  EXPECT_EQ(platform::joinPath(dir.path(), "b.pdf"), jobs[0].value("input", ""));
  EXPECT_FALSE(jobs[0].contains("output"));
  EXPECT_EQ(sandbox.baseURL(), jobs[1].value("api_url", ""));
  EXPECT_EQ("completed", jobs[1].value("status", ""));
  EXPECT_EQ(platform::joinPath(dir.path(), "a_fixed.pdf"), jobs[1].value("output", ""));
  EXPECT_TRUE(std::regex_match(jobs[1].value("submitted", ""),
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z")));
  EXPECT_TRUE(sandbox.requests().empty());

  // A refresh reads the jobs of the service that had not ended, and keeps what it read.
  r = testsupport::runTagmend({"jobs", "--refresh"}, {}, "", home.path(), dir.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("tagmend: set TAGMEND_API_KEY to your organization API key\n", r.err);
  r = tagmend({"jobs", "--refresh"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("completed", json::parse(r.out)[0].value("status", ""));
  EXPECT_EQ(1u, sandbox.requests().size());
  r = testsupport::runTagmend({"jobs"}, {}, "", home.path(), dir.path());
  EXPECT_EQ("completed", json::parse(r.out)[0].value("status", ""));
}

// Every accepted submission enters the ledger, whichever front end sent it: the tool
// server's uploads and URLs, and a retry.
TEST_F(Archive, TheToolServersJobsAndRetriesAreInTheLedger) {
  std::string pdf = dir.write("memo-review.pdf", pdfNamed("memo-review.pdf"));
  std::string input;
  for (const json& message : {
           json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}}}},
           json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
           json{{"jsonrpc", "2.0"},
                {"id", 2},
                {"method", "tools/call"},
                {"params", {{"name", "submit_pdf"}, {"arguments", {{"file_path", pdf}}}}}},
           json{{"jsonrpc", "2.0"},
                {"id", 3},
                {"method", "tools/call"},
                {"params",
                 {{"name", "submit_pdf"}, {"arguments", {{"url", "https://e.test/a.pdf"}}}}}},
       }) {
    input += message.dump() + "\n";
  }
  RunResult served = testsupport::runTagmend({"mcp-serve"}, env(), input, home.path(), dir.path());
  ASSERT_EQ(0, served.exitCode) << served.err;
  RunResult r = tagmend({"jobs"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  json jobs = json::parse(r.out);
  ASSERT_EQ(2u, jobs.size()) << r.out;
  EXPECT_EQ("https://e.test/a.pdf", jobs[0].value("input", ""));
  EXPECT_EQ(pdf, jobs[1].value("input", ""));
  std::string reviewJob = jobs[1].value("job_id", "");

  // The review job, sent back into processing, runs again.
  ASSERT_EQ(0, tagmend({"jobs", "--refresh"}).exitCode);
  RunResult retried = tagmend({"retry", reviewJob});
  ASSERT_EQ(0, retried.exitCode) << retried.err;
  jobs = json::parse(tagmend({"jobs"}).out);
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ(reviewJob, jobs[1].value("job_id", ""));
  EXPECT_EQ("queued", jobs[1].value("status", ""));
}

}  // namespace
