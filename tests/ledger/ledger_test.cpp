// The ledger of paid jobs: its lines, the rules by which a job is found again, compaction,
// appending through the platform's files, and the claims that keep two holders apart.
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/files.h"
#include "support/fakes.h"

namespace {

using ledger::LedgerEntry;
using ledger::LedgerJob;
using std::chrono::system_clock;

const std::string kA = std::string(64, 'a');  // a content's SHA-256
const std::string kB = std::string(64, 'b');

LedgerEntry entry(const std::string& time, const std::string& base, const std::string& job,
                  const std::string& event, const std::string& sha = kA,
                  const std::string& status = "", const std::string& output = "") {
  LedgerEntry e;
  e.time = time;
  e.baseURL = base;
  e.jobID = job;
  e.input = "/in/report.pdf";
  e.size = sha.empty() ? 0 : 100;
  e.sha256 = sha;
  e.event = event;
  e.status = status;
  e.output = output;
  return e;
}

// Appends the entry with the key "sk-test" for its service.
bool record(platform::Platform& os, const LedgerEntry& e) {
  base::Config config;
  config.APIKey = "sk-test";
  config.BaseURL = e.baseURL;
  return ledger::recordJob(os, config, e);
}

std::string linesOf(const std::vector<LedgerEntry>& entries) {
  std::string text;
  for (const LedgerEntry& e : entries) text += ledger::encodeEntry(e) + "\n";
  return text;
}

TEST(LedgerEntry, ALineReadsBackAsTheEntryItWas) {
  LedgerEntry e = entry("2026-01-31T12:00:00Z", "https://s.test/api/v1", "J1", "output", kA,
                        "completed", "/in/report_fixed.pdf");
  std::string line = ledger::encodeEntry(e);
  EXPECT_EQ(std::string::npos, line.find('\n'));
  std::optional<LedgerEntry> back = ledger::decodeEntry(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(e.time, back->time);
  EXPECT_EQ(e.baseURL, back->baseURL);
  EXPECT_EQ(e.jobID, back->jobID);
  EXPECT_EQ(e.input, back->input);
  EXPECT_EQ(e.size, back->size);
  EXPECT_EQ(e.sha256, back->sha256);
  EXPECT_EQ(e.event, back->event);
  EXPECT_EQ(e.status, back->status);
  EXPECT_EQ(e.output, back->output);
}

TEST(LedgerEntry, ALineThatIsNoEntryIsSkipped) {
  const std::string good =
      ledger::encodeEntry(entry("2026-01-31T12:00:00Z", "u", "J1", "submitted"));
  const std::string cases[] = {
      "",
      good.substr(0, good.size() / 2),  // cut short by a crash
      "[1,2]",
      "null",
      R"({"time":"2026-01-31T12:00:00Z","base_url":"u","event":"submitted"})",
      R"({"time":"2026-01-31T12:00:00Z","base_url":"u","job_id":"","event":"submitted"})",
      R"({"time":"2026-01-31T12:00:00Z","base_url":"u","job_id":7,"event":"submitted"})",
      R"({"time":"2026-01-31T12:00:00Z","base_url":"u","job_id":"J","event":"submitted","size":-1})",
      R"({"time":"2026-01-31T12:00:00Z","base_url":"u","job_id":"J","event":"submitted","size":1.5})",
      R"({"time":"2026-01-31T12:00:00Z","base_url":"u","job_id":"J","event":"submitted","sha256":1})",
      R"({"time":"yesterday","base_url":"u","job_id":"J","event":"submitted"})",
      R"({"time":"2026-02-30T12:00:00Z","base_url":"u","job_id":"J","event":"submitted"})",
      R"({"time":"2026-01-31T24:00:00Z","base_url":"u","job_id":"J","event":"submitted"})",
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_FALSE(ledger::decodeEntry(line));
  }
  EXPECT_TRUE(ledger::decodeEntry(good));
}

TEST(LedgerTime, WritesAndReadsUTCToTheSecond) {
  system_clock::time_point at = std::chrono::sys_days(std::chrono::year(2026) / 2 / 28) +
                                std::chrono::hours(23) + std::chrono::minutes(59) +
                                std::chrono::seconds(7) + std::chrono::milliseconds(900);
  EXPECT_EQ("2026-02-28T23:59:07Z", ledger::ledgerTime(at));
  std::optional<system_clock::time_point> back = ledger::parseLedgerTime("2026-02-28T23:59:07Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(at), *back);
  EXPECT_FALSE(ledger::parseLedgerTime("2026-02-28 23:59:07Z"));
  EXPECT_FALSE(ledger::parseLedgerTime("2026-2-28T23:59:07Z"));
}

// Which earlier job a content is found by: the same size and SHA-256 at the same service, the
// one sent last.
TEST(JobIndex, FindsTheJobSentLastForTheSameContentAtTheSameService) {
  const std::string s1 = "https://one.test/api/v1", s2 = "https://two.test/api/v1";
  ledger::JobIndex index;
  for (const LedgerEntry& e : {
           entry("2026-01-01T00:00:00Z", s1, "J1", "submitted", kA, "queued"),
           entry("2026-01-01T00:00:01Z", s1, "J1", "status", kA, "failed"),
           entry("2026-01-01T00:00:02Z", s1, "J2", "submitted", kA, "queued"),
           entry("2026-01-01T00:00:03Z", s2, "J3", "submitted", kA, "queued"),
           entry("2026-01-01T00:00:04Z", s1, "J4", "submitted", kB, "queued"),
           entry("2026-01-01T00:00:05Z", s1, "J2", "status", kA, "completed"),
           entry("2026-01-01T00:00:06Z", s1, "J2", "output", kA, "completed", "/in/r_fixed.pdf"),
       }) {
    index.add(e);
  }
  struct Case {
    std::string base;
    std::string sha;
    std::int64_t size;
    const char* want;  // the job found; empty for none
  };
  const Case cases[] = {
      {s1, kA, 100, "J2"},  // sent again after J1 failed
      {s2, kA, 100, "J3"},  // another service
      {s1, kB, 100, "J4"},
      {s1, kA, 101, ""},  // changed content: another size
      {s1, std::string(64, 'c'), 100, ""},
      {"https://three.test/api/v1", kA, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.sha.substr(0, 4) + " " + std::to_string(c.size));
    const LedgerJob* found = index.latest(c.base, {c.size, c.sha});
    EXPECT_EQ(c.want, found ? found->jobID : "");
  }
  const LedgerJob* j2 = index.latest(s1, {100, kA});
  ASSERT_TRUE(j2);
  EXPECT_EQ("completed", j2->status);
  EXPECT_EQ("/in/r_fixed.pdf", j2->output);
  EXPECT_EQ("2026-01-01T00:00:02Z", j2->submitted);
  EXPECT_EQ("2026-01-01T00:00:06Z", j2->updated);
  EXPECT_TRUE(ledger::hasEnded(*j2));
}

TEST(JobIndex, ARetriedJobRunsAgainUntilItsNextStatus) {
  const std::string s = "https://one.test/api/v1";
  ledger::JobIndex index;
  index.add(entry("2026-01-01T00:00:00Z", s, "J1", "submitted", kA, "queued"));
  index.add(entry("2026-01-01T00:00:01Z", s, "J1", "status", kA, "needs_human_review"));
  // A retry names the job alone.
  index.add(entry("2026-01-01T00:00:02Z", s, "J1", "retried", "", "queued"));
  const LedgerJob* job = index.latest(s, {100, kA});
  ASSERT_TRUE(job);
  EXPECT_EQ("queued", job->status);
  EXPECT_FALSE(ledger::hasEnded(*job));
  EXPECT_EQ(kA, job->sha256);
}

TEST(Compacted, DropsTheJobsThatEndedBeforeTheCutAndDamagedLines) {
  const std::string s = "https://one.test/api/v1";
  const std::string lines = linesOf({
                                entry("2025-01-01T00:00:00Z", s, "OLD", "submitted"),
                                entry("2025-01-01T00:01:00Z", s, "OLD", "status", kA, "completed"),
                                entry("2025-01-01T00:00:00Z", s, "RUNNING", "submitted", kB),
                                entry("2025-01-01T00:00:00Z", s, "RECENT", "submitted"),
                            }) +
                            "{\"time\":\"2025-01\n" +
                            linesOf({entry("2026-06-01T00:00:00Z", s, "RECENT", "output", kA,
                                           "completed", "/in/r_fixed.pdf")}) +
                            R"({"time":"2026-06-02T00:00:00Z","base_ur)";
  auto cut = *ledger::parseLedgerTime("2026-03-01T00:00:00Z");
  bool changed = false;
  std::string kept = ledger::compacted(lines, cut, &changed);
  EXPECT_TRUE(changed);
  ledger::JobIndex index;
  std::size_t count = 0;
  for (std::size_t start = 0, end; (end = kept.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::optional<LedgerEntry> e = ledger::decodeEntry(kept.substr(start, end - start));
    ASSERT_TRUE(e) << kept;
    index.add(*e);
    ++count;
  }
  EXPECT_EQ(3u, count);
  std::vector<std::string> jobs;
  for (const LedgerJob& job : index.jobs) jobs.push_back(job.jobID);
  // A job that never ended is kept however old: it is the only trace of its credit.
  EXPECT_EQ((std::vector<std::string>{"RUNNING", "RECENT"}), jobs);
  // The last line, still being written for all the ledger knows, stays as it is.
  EXPECT_TRUE(kept.ends_with(R"({"time":"2026-06-02T00:00:00Z","base_ur)"));

  bool again = true;
  EXPECT_EQ(kept, ledger::compacted(kept, cut, &again));
  EXPECT_FALSE(again);
}

// A ledger in a directory of the test's own, through the real files and a fake environment.
struct LedgerWorld {
  // The state directory's variable of either system.
  LedgerWorld() {
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
  }
  std::string dir() const { return platform::joinPath(state.path(), "tagmend"); }
  std::string file() const { return platform::joinPath(dir(), ledger::kLedgerFile); }

  testsupport::TempDir state;
  platform::SystemRandom random;
  platform::RealFiles realFiles{random};
  testsupport::ForwardingFiles files{realFiles};
  testsupport::FakeEnv env;
  testsupport::FakeClock clock;
  testsupport::FakeHttp http;
  platform::Platform os{files, env, clock, http, random};
};

TEST(RecordJob, AppendsOneLineToAPrivateFile) {
  LedgerWorld w;
  LedgerEntry e = entry("", "https://s.test/api/v1", "J1", "submitted");
  ASSERT_TRUE(record(w.os, e));
  e.jobID = "J2";
  ASSERT_TRUE(record(w.os, e));
  std::string text = testsupport::readFile(w.file()).value_or("");
  ASSERT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
  std::optional<LedgerEntry> first = ledger::decodeEntry(text.substr(0, text.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ("J1", first->jobID);
  // The time is the clock's, not the caller's.
  EXPECT_EQ(ledger::ledgerTime(w.clock.wallNow()).substr(0, 10), first->time.substr(0, 10));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(0, ::stat(w.file().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(w.dir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
#endif
}

TEST(RecordJob, NeverWritesTheKey) {
  LedgerWorld w;
  LedgerEntry e = entry("", "https://s.test/api/v1", "J-sk-test", "output", kA, "sk-test",
                        "/out/sk-test_fixed.pdf");
  e.input = "/in/sk-test.pdf";
  ASSERT_TRUE(record(w.os, e));
  std::string text = testsupport::readFile(w.file()).value_or("");
  EXPECT_EQ(std::string::npos, text.find("sk-test")) << text;
  EXPECT_NE(std::string::npos, text.find("/in/[REDACTED].pdf")) << text;
}

TEST(RecordJob, ALineCutShortBeforeDoesNotSwallowTheNext) {
  LedgerWorld w;
  std::filesystem::create_directories(w.dir());
  const std::string torn = R"({"time":"2026-01-01T00:00:00Z","job)";
  { std::ofstream(w.file(), std::ios::binary) << torn; }
  ASSERT_TRUE(record(w.os, entry("", "u", "J1", "submitted")));
  std::string text = testsupport::readFile(w.file()).value_or("");
  ASSERT_EQ(torn + "\n", text.substr(0, torn.size() + 1));
  std::optional<LedgerEntry> next =
      ledger::decodeEntry(text.substr(torn.size() + 1, text.size() - torn.size() - 2));
  ASSERT_TRUE(next);
  EXPECT_EQ("J1", next->jobID);
}

// Wherever the ledger cannot be, nothing is written and nothing fails.
TEST(RecordJob, NoLedgerWhereItCannotBe) {
  struct Case {
    const char* name;
    std::function<void(LedgerWorld&)> arrange;
  };
  const Case cases[] = {
      {"no state directory and no home", [](LedgerWorld& w) { w.env = testsupport::FakeEnv(); }},
      {"a relative state directory",
       [](LedgerWorld& w) {
         w.env = testsupport::FakeEnv(std::map<std::string, std::string>{
             {"XDG_STATE_HOME", "relative/state"}, {"LOCALAPPDATA", "relative/state"}});
       }},
      {"a file where its directory should be",
       [](LedgerWorld& w) { std::ofstream(w.dir(), std::ios::binary) << "x"; }},
      {"a directory where the ledger should be",
       [](LedgerWorld& w) { std::filesystem::create_directories(w.file()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerWorld w;
    c.arrange(w);
    EXPECT_FALSE(record(w.os, entry("", "u", "J1", "submitted")));
    EXPECT_FALSE(ledger::Ledger::open(w.os));
    EXPECT_FALSE(std::filesystem::exists("relative"));
  }
}

TEST(StateDirectory, FollowsTheSystemsRule) {
  testsupport::FakeEnv env;
#ifdef _WIN32
  EXPECT_FALSE(platform::stateDirectory(env));
  env.set("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local");
  EXPECT_EQ("C:\\Users\\me\\AppData\\Local\\tagmend", platform::stateDirectory(env));
  env.set("XDG_STATE_HOME", "C:\\elsewhere");
  EXPECT_EQ("C:\\Users\\me\\AppData\\Local\\tagmend", platform::stateDirectory(env));
#else
  EXPECT_FALSE(platform::stateDirectory(env));
  env.set("HOME", "/home/me");
  EXPECT_EQ("/home/me/.local/state/tagmend", platform::stateDirectory(env));
  env.set("XDG_STATE_HOME", "state");  // relative: not a valid setting
  EXPECT_EQ("/home/me/.local/state/tagmend", platform::stateDirectory(env));
  env.set("XDG_STATE_HOME", "/var/me/");
  EXPECT_EQ("/var/me/tagmend", platform::stateDirectory(env));
#endif
}

TEST(Ledger, ReadsWhatOthersAppendWhileItIsOpen) {
  LedgerWorld w;
  const std::string s = "https://s.test/api/v1";
  std::unique_ptr<ledger::Ledger> ledger = ledger::Ledger::open(w.os);
  ASSERT_TRUE(ledger);
  EXPECT_FALSE(ledger->latest(s, {100, kA}));
  ASSERT_TRUE(record(w.os, entry("", s, "J1", "submitted", kA, "queued")));
  std::optional<LedgerJob> found = ledger->latest(s, {100, kA});
  ASSERT_TRUE(found);
  EXPECT_EQ("J1", found->jobID);
  EXPECT_EQ("queued", found->status);
  // A line still being written is read once it is whole.
  {
    std::ofstream(w.file(), std::ios::binary | std::ios::app)
        << ledger::encodeEntry(entry("2026-01-01T00:00:00Z", s, "J1", "status", kA, "completed"));
  }
  EXPECT_EQ("queued", ledger->latest(s, {100, kA})->status);
  { std::ofstream(w.file(), std::ios::binary | std::ios::app) << "\n"; }
  EXPECT_EQ("completed", ledger->latest(s, {100, kA})->status);
  ASSERT_TRUE(record(w.os, entry("", s, "J2", "submitted", kB)));
  std::vector<LedgerJob> jobs = ledger->newestFirst();
  ASSERT_EQ(2u, jobs.size());
  EXPECT_EQ("J2", jobs[0].jobID);
  EXPECT_EQ("J1", jobs[1].jobID);
}

TEST(Ledger, CompactsOnlyWhenNoOtherRunHasItOpen) {
  LedgerWorld w;
  const std::string s = "https://s.test/api/v1";
  std::filesystem::create_directories(w.dir());
  std::string old = linesOf({entry("2020-01-01T00:00:00Z", s, "OLD", "submitted"),
                             entry("2020-01-01T00:00:01Z", s, "OLD", "status", kA, "failed"),
                             entry("2020-01-01T00:00:00Z", s, "KEPT", "submitted", kB)});
  { std::ofstream(w.file(), std::ios::binary) << old; }
  {
    std::unique_ptr<ledger::Ledger> first = ledger::Ledger::open(w.os);
    ASSERT_TRUE(first);
    EXPECT_EQ(1u, first->newestFirst().size());
  }
  std::string compactedText = testsupport::readFile(w.file()).value_or("");
  EXPECT_EQ(std::string::npos, compactedText.find("OLD"));
  EXPECT_NE(std::string::npos, compactedText.find("KEPT"));

  // While a run has it open, a second run leaves it as it is.
  std::unique_ptr<ledger::Ledger> running = ledger::Ledger::open(w.os);
  ASSERT_TRUE(running);
  { std::ofstream(w.file(), std::ios::binary | std::ios::app) << old; }
  std::unique_ptr<ledger::Ledger> second = ledger::Ledger::open(w.os);
  ASSERT_TRUE(second);
  EXPECT_NE(std::string::npos, testsupport::readFile(w.file())->find("OLD"));
  EXPECT_EQ(2u, second->newestFirst().size()) << *testsupport::readFile(w.file());
}

TEST(Ledger, AClaimExcludesEveryOtherHolderUntilItEnds) {
  LedgerWorld w;
  const std::string s = "https://s.test/api/v1";
  std::unique_ptr<ledger::Ledger> ledger = ledger::Ledger::open(w.os);
  std::unique_ptr<ledger::Ledger> other = ledger::Ledger::open(w.os);
  ASSERT_TRUE(ledger && other);
  auto first = ledger->tryClaim(s, {100, kA});
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  // The same content, from the same ledger, another one, or another thread: taken.
  EXPECT_FALSE(*ledger->tryClaim(s, {100, kA}));
  EXPECT_FALSE(*other->tryClaim(s, {100, kA}));
  std::thread([&] { EXPECT_FALSE(*other->tryClaim(s, {100, kA})); }).join();
  // Another content, or the same at another service: free.
  EXPECT_TRUE(*other->tryClaim(s, {100, kB}));
  EXPECT_TRUE(*other->tryClaim("https://t.test/api/v1", {100, kA}));
  first->reset();
  EXPECT_TRUE(*other->tryClaim(s, {100, kA}));
}

}  // namespace
