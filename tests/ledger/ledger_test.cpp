// The ledger of paid jobs on both of its stores: the real SQLite in a folder of the test's own,
// and a team ledger in a database of its own on the PostgreSQL server the test command starts.
// The rules by which a job is found again, what it keeps of jobs, paths and outputs, the
// listing and the claims that keep two holders apart hold for both; then what is the SQLite
// ledger's own (the import of an old ledger, where it refuses to be) and the team ledger's
// own (the copy of this machine's ledger, a lost connection, an unreachable server).
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "ledger/jsonl.h"
#include "ledger/postgres_ledger.h"
#include "ledger/sqlite_ledger.h"
#include "platform/files.h"
#include "support/fakes.h"
#include "support/postgres.h"

namespace {

using std::chrono::system_clock;

const std::string kA = std::string(64, 'a');  // a content's SHA-256
const std::string kB = std::string(64, 'b');
const std::string kS1 = "https://one.test/api/v1";
const std::string kS2 = "https://two.test/api/v1";
constexpr const char* kLedgerKey = "sk-test";

// Files whose facts can be made to say the ledger's file or folder is another user's.
class OwnedFiles : public testsupport::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  base::Result<platform::PathFacts> inspect(const std::string& path) override {
    base::Result<platform::PathFacts> facts = inner_.inspect(path);
    if (facts && facts->exists && !foreign.empty() && path.ends_with(foreign)) {
      facts->ownedByUser = false;
    }
    return facts;
  }
  std::string foreign;  // the path's end that another user owns
};

// A ledger's world: a state folder of its own, the real files and a fake environment, and the
// ledger setting (empty: the state folder's).
struct LedgerWorld {
  LedgerWorld() {
    env.set("XDG_STATE_HOME", state.path());
    env.set("LOCALAPPDATA", state.path());
  }
  std::string dir() const { return platform::joinPath(state.path(), "tagmend"); }
  std::string file(const char* name = ledger::kDatabaseFile) const {
    return platform::joinPath(dir(), name);
  }
  ledger::Opened open() {
    base::Config config;
    config.APIKey = kLedgerKey;
    config.Ledger = setting;
    return ledger::open(os, config);
  }

  testsupport::TempDir state;
  platform::SystemRandom random;
  platform::RealFiles realFiles{random};
  OwnedFiles files{realFiles};
  testsupport::FakeEnv env;
  testsupport::FakeClock clock;
  testsupport::FakeHttp http;
  platform::Platform os{files, env, clock, http, random};
  std::string setting;
};

enum class Store { kSQLite, kPostgreSQL };

// The behaviour both stores share, run on each: the team ledger in a database of its own.
class LedgerStores : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() != Store::kPostgreSQL) return;
    std::string why;
    db = testsupport::TestDatabase::make(why);
    if (!db) GTEST_SKIP() << why;
    w.setting = db->url();
  }
  bool team() const { return GetParam() == Store::kPostgreSQL; }

  std::unique_ptr<testsupport::TestDatabase> db;
  LedgerWorld w;
};

INSTANTIATE_TEST_SUITE_P(Stores, LedgerStores,
                         ::testing::Values(Store::kSQLite, Store::kPostgreSQL),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return info.param == Store::kSQLite ? "SQLite" : "PostgreSQL";
                         });

ledger::Accepted upload(const std::string& job, const std::string& sha, const std::string& path) {
  ledger::Accepted accepted;
  accepted.jobID = job;
  accepted.status = "queued";
  accepted.content = ledger::Content{100, sha};
  accepted.input = path;
  return accepted;
}

service::JobResponse read(const std::string& job, const std::string& status) {
  service::JobResponse response;
  response.JobID = job;
  response.Status = status;
  return response;
}

std::string latestID(ledger::Ledger& l, const std::string& base, const std::string& sha,
                     std::int64_t size = 100) {
  base::Result<std::optional<ledger::Job>> job = l.latest(base, {size, sha});
  EXPECT_TRUE(job) << job.error().message();
  return job && *job ? (*job)->jobID : "";
}

// Every job of the listing, newest first, with its paths.
std::vector<std::string> listing(ledger::Ledger& l, const ledger::JobQuery& query = {}) {
  std::vector<std::string> jobs;
  base::Error err =
      l.eachJob(query, [&](const ledger::Job& job, const std::vector<std::string>& paths) {
        std::string line = job.jobID + ":" + (job.status.empty() ? "?" : job.status);
        for (const std::string& path : paths) line += " " + path;
        jobs.push_back(line);
        return true;
      });
  EXPECT_FALSE(err) << err.message();
  return jobs;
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
// one sent last; a retry sends it again without changing which job that is.
TEST_P(LedgerStores, FindsTheJobSentLastForTheSameContentAtTheSameService) {
  ledger::Opened opened = w.open();
  ASSERT_TRUE(opened.ledger) << opened.notice;
  ledger::Ledger& l = *opened.ledger;
  ASSERT_FALSE(l.recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
  ASSERT_FALSE(l.recordAccepted(kS2, upload("J2", kA, "/in/a.pdf")));
  ASSERT_FALSE(l.recordAccepted(kS1, upload("J3", kB, "/in/b.pdf")));
  EXPECT_EQ("J1", latestID(l, kS1, kA));
  EXPECT_EQ("J2", latestID(l, kS2, kA));
  EXPECT_EQ("J3", latestID(l, kS1, kB));
  EXPECT_EQ("", latestID(l, kS2, kB));                    // another service
  EXPECT_EQ("", latestID(l, kS1, kA, 101));               // another size
  EXPECT_EQ("", latestID(l, kS1, std::string(64, 'c')));  // changed content
  // The same content sent again from another folder: that job is the one now, and both paths
  // are the content's.
  ASSERT_FALSE(l.recordAccepted(kS1, upload("J4", kA, "/other/a.pdf")));
  EXPECT_EQ("J4", latestID(l, kS1, kA));
  ledger::Accepted again;
  again.jobID = "J1";
  again.retry = true;
  ASSERT_FALSE(l.recordAccepted(kS1, again));
  EXPECT_EQ("J4", latestID(l, kS1, kA));
  EXPECT_EQ(
      (std::vector<std::string>{"J4:queued /in/a.pdf /other/a.pdf", "J3:queued /in/b.pdf",
                                "J2:queued /in/a.pdf /other/a.pdf", "J1:? /in/a.pdf /other/a.pdf"}),
      listing(l));
}

// What a status read and an output leave: the final record's facts, and an output's own hash;
// a retry forgets the outcome until the next read.
TEST_P(LedgerStores, KeepsWhatAJobCameToAndTheOutputWrittenFromIt) {
  ledger::Opened opened = w.open();
  ASSERT_TRUE(opened.ledger) << opened.notice;
  ledger::Ledger& l = *opened.ledger;
  ASSERT_FALSE(l.recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
  service::JobResponse failed = read("J1", "failed");
  failed.Pages = 3;
  failed.Error = "the structure is damaged";
  failed.Verification = base::Value::parse(R"({"checks_failed":2,"standard":"PDF/UA-1"})");
  ASSERT_FALSE(l.recordStatus(kS1, failed));
  base::Result<std::optional<ledger::Job>> job = l.latest(kS1, {100, kA});
  ASSERT_TRUE(job && *job);
  EXPECT_EQ("failed", (*job)->status);
  EXPECT_EQ(3, (*job)->pages);
  EXPECT_EQ("the structure is damaged", (*job)->error);
  EXPECT_EQ(R"({"checks_failed":2,"standard":"PDF/UA-1"})", (*job)->verification);
  EXPECT_TRUE((*job)->creditReturned);
  EXPECT_TRUE(ledger::hasEnded(**job));

  ledger::Accepted again;
  again.jobID = "J1";
  again.retry = true;
  ASSERT_FALSE(l.recordAccepted(kS1, again));
  job = l.latest(kS1, {100, kA});
  ASSERT_TRUE(job && *job);
  EXPECT_EQ("", (*job)->status);
  EXPECT_FALSE(ledger::hasEnded(**job));

  ASSERT_FALSE(l.recordStatus(kS1, read("J1", "completed")));
  ASSERT_FALSE(l.recordOutput(kS1, "J1", "/in/a_fixed.pdf", {2000, kB}));
  job = l.latest(kS1, {100, kA});
  ASSERT_TRUE(job && *job);
  EXPECT_EQ("/in/a_fixed.pdf", (*job)->output);
  EXPECT_FALSE((*job)->creditReturned);
}

// An output moved since it was written is found by its bytes; of two outputs alike, the one
// made from the content asked for, whichever was written last.
TEST_P(LedgerStores, FindsAnOutputByItsBytesAndTheContentItWasMadeFrom) {
  ledger::Opened opened = w.open();
  ASSERT_TRUE(opened.ledger) << opened.notice;
  ledger::Ledger& l = *opened.ledger;
  const std::string kC(64, 'c');
  ASSERT_FALSE(l.recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
  ASSERT_FALSE(l.recordAccepted(kS1, upload("J2", kB, "/in/b.pdf")));
  ASSERT_FALSE(l.recordOutput(kS1, "J1", "/in/a_fixed.pdf", {2000, kC}));
  w.clock.advanceWall(std::chrono::hours(1));
  ASSERT_FALSE(l.recordOutput(kS1, "J2", "/in/b_fixed.pdf", {2000, kC}));
  struct Case {
    std::optional<ledger::Content> source;
    const char* job;
  };
  const Case cases[] = {
      {ledger::Content{100, kA}, "J1"}, {ledger::Content{100, kB}, "J2"}, {std::nullopt, "J2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    base::Result<std::optional<ledger::Output>> found = l.outputWithBytes({2000, kC}, c.source);
    ASSERT_TRUE(found && *found) << (found ? "" : found.error().message());
    EXPECT_EQ(c.job, (*found)->jobID);
  }
  base::Result<std::optional<ledger::Output>> none = l.outputWithBytes({2001, kC}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(LedgerStores, ListsNewestFirstWithItsFilters) {
  ledger::Opened opened = w.open();
  ASSERT_TRUE(opened.ledger) << opened.notice;
  ledger::Ledger& l = *opened.ledger;
  const char* statuses[] = {"completed", "processing", "failed", "completed"};
  for (int i = 0; i < 4; ++i) {
    const std::string id = "J" + std::to_string(i + 1);
    ASSERT_FALSE(l.recordAccepted(kS1, upload(id, std::string(64, 'a' + i), "/in/" + id)));
    ASSERT_FALSE(l.recordStatus(kS1, read(id, statuses[i])));
    w.clock.advanceWall(std::chrono::hours(24));
  }
  ledger::Accepted url;
  url.jobID = "J5";
  url.input = "https://example.test/a.pdf";
  ASSERT_FALSE(l.recordAccepted(kS1, url));
  EXPECT_EQ((std::vector<std::string>{"J5:?", "J4:completed /in/J4", "J3:failed /in/J3",
                                      "J2:processing /in/J2", "J1:completed /in/J1"}),
            listing(l));
  struct Case {
    const char* name;
    ledger::JobQuery query;
    std::vector<std::string> want;
  };
  ledger::JobQuery completed;
  completed.statuses = {"completed"};
  ledger::JobQuery two;
  two.statuses = {"failed", "unknown"};
  // J3's own time: the wall clock goes on between the entries.
  base::Result<std::optional<ledger::Job>> third = l.latest(kS1, {100, std::string(64, 'c')});
  ASSERT_TRUE(third && *third);
  ledger::JobQuery since;
  since.since = (*third)->submitted;
  ledger::JobQuery limited;
  limited.limit = 2;
  ledger::JobQuery unfinished;
  unfinished.unfinished = true;
  ledger::JobQuery one;
  one.baseURL = kS1;
  one.jobID = "J3";
  ledger::JobQuery elsewhere = one;
  elsewhere.baseURL = kS2;
  ledger::JobQuery oneOfTwo = completed;
  oneOfTwo.baseURL = kS1;
  oneOfTwo.jobID = "J1";
  const Case cases[] = {
      {"one status", completed, {"J4:completed /in/J4", "J1:completed /in/J1"}},
      {"two statuses, one of them none yet", two, {"J5:?", "J3:failed /in/J3"}},
      {"since a time", since, {"J5:?", "J4:completed /in/J4", "J3:failed /in/J3"}},
      {"a limit", limited, {"J5:?", "J4:completed /in/J4"}},
      {"those not final", unfinished, {"J5:?", "J2:processing /in/J2"}},
      {"one job", one, {"J3:failed /in/J3"}},
      {"that job at another service", elsewhere, {}},
      {"one job of a status", oneOfTwo, {"J1:completed /in/J1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, listing(l, c.query));
  }
  // The listing stops when asked to.
  int seen = 0;
  ASSERT_FALSE(l.eachJob(
      {}, [&](const ledger::Job&, const std::vector<std::string>&) { return ++seen < 2; }));
  EXPECT_EQ(2, seen);
}

TEST_P(LedgerStores, NeverWritesTheKey) {
  {
    ledger::Opened opened = w.open();
    ASSERT_TRUE(opened.ledger) << opened.notice;
    ledger::Ledger& l = *opened.ledger;
    ASSERT_FALSE(l.recordAccepted(kS1, upload("J-sk-test", kA, "/in/sk-test.pdf")));
    service::JobResponse failed = read("J-sk-test", "failed");
    failed.Error = "key sk-test refused";
    ASSERT_FALSE(l.recordStatus(kS1, failed));
    ASSERT_FALSE(l.recordOutput(kS1, "J-sk-test", "/out/sk-test_fixed.pdf", {1, kB}));
    ledger::SourceRecord source;
    source.path = "/in/sk-test.pdf";
    source.state = ledger::SourceState::kFailed;
    source.reason = "refused: sk-test";
    source.content = ledger::Content{100, kA};
    source.jobID = "J-sk-test";
    ASSERT_FALSE(l.recordSource(kS1, source));
    ASSERT_FALSE(l.recordFacts({100, kA}, R"({"title":"sk-test"})"));
    EXPECT_EQ((std::vector<std::string>{"J-[REDACTED]:failed /in/[REDACTED].pdf"}), listing(l));
  }
  if (team()) {
    // Every text the tables hold, bytes as they are.
    base::Result<std::optional<std::string>> found = db->value(
        "SELECT count(*)::text FROM (SELECT base_url || job_id || encode(input, 'escape') || "
        "encode(output, 'escape') || encode(error, 'escape') || verification AS t FROM "
        "tagmend.jobs UNION ALL SELECT encode(path, 'escape') FROM tagmend.paths UNION ALL "
        "SELECT encode(path, 'escape') FROM tagmend.outputs UNION ALL SELECT encode(path, "
        "'escape') || encode(reason, 'escape') || encode(output, 'escape') FROM tagmend.sources "
        "UNION ALL SELECT facts FROM tagmend.documents) e WHERE position('sk-test' in t) > 0");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ("0", found->value_or(""));
    return;
  }
  for (const char* name : {ledger::kDatabaseFile, "ledger.db-wal"}) {
    std::optional<std::string> bytes = testsupport::readFile(w.file(name));
    if (bytes) {
      EXPECT_EQ(std::string::npos, bytes->find("sk-test")) << name;
    }
  }
}

TEST_P(LedgerStores, SurvivesReopening) {
  {
    ledger::Opened opened = w.open();
    ASSERT_TRUE(opened.ledger) << opened.notice;
    EXPECT_EQ("", opened.notice);
    ASSERT_FALSE(opened.ledger->recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
  }
  ledger::Opened again = w.open();
  ASSERT_TRUE(again.ledger) << again.notice;
  EXPECT_EQ("", again.notice);
  EXPECT_EQ("J1", latestID(*again.ledger, kS1, kA));
  EXPECT_FALSE(again.ledger->uploadRefusal());
}

// A file name need not be UTF-8: it is kept, found and listed byte for byte, in every table
// that names one; an output is found by its path with the bytes it was written with and the
// content it was made from.
TEST_P(LedgerStores, KeepsPathsThatAreNoTextByteForByte) {
  const std::string latin1 = "/in/r\xe9sum\xe9.pdf";  // ISO 8859-1, no UTF-8
  const std::string output = "/in/r\xe9sum\xe9_fixed.pdf";
  ledger::Opened opened = w.open();
  ASSERT_TRUE(opened.ledger) << opened.notice;
  ledger::Ledger& l = *opened.ledger;
  ASSERT_FALSE(l.recordAccepted(kS1, upload("J1", kA, latin1)));
  ASSERT_FALSE(l.recordPath({100, kA}, "/other/\xff.pdf"));
  ASSERT_FALSE(l.recordStatus(kS1, read("J1", "completed")));
  ASSERT_FALSE(l.recordOutput(kS1, "J1", output, {2000, kB}));
  ASSERT_FALSE(l.recordOutputFacts(output, R"({"pages":1})"));
  ledger::SourceRecord source;
  source.path = latin1;
  source.state = ledger::SourceState::kFixed;
  source.reason = "written to " + output;
  source.content = ledger::Content{100, kA};
  source.jobID = "J1";
  source.output = output;
  ASSERT_FALSE(l.recordSource(kS1, source));
  source.state = ledger::SourceState::kSkipped;
  source.content.reset();
  ASSERT_FALSE(l.recordSource(kS1, source));
  EXPECT_EQ((std::vector<std::string>{"J1:completed /in/r\xe9sum\xe9.pdf /other/\xff.pdf"}),
            listing(l));
  base::Result<std::optional<ledger::Output>> found = l.outputAt(output);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(output, (*found)->path);
  EXPECT_EQ("J1", (*found)->jobID);
  EXPECT_EQ(kS1, (*found)->baseURL);
  ASSERT_TRUE((*found)->source);
  EXPECT_EQ(kA, (*found)->source->sha256);
  EXPECT_EQ(2000, (*found)->bytes.size);
  EXPECT_EQ(kB, (*found)->bytes.sha256);
  base::Result<std::optional<ledger::Output>> none = l.outputAt("/in/resume_fixed.pdf");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  base::Result<std::optional<ledger::Job>> job = l.latest(kS1, {100, kA});
  ASSERT_TRUE(job && *job);
  EXPECT_EQ(latin1, (*job)->input);
  EXPECT_EQ(output, (*job)->output);
}

TEST(Ledger, IsPrivate) {
  LedgerWorld w;
  {
    ledger::Opened opened = w.open();
    ASSERT_TRUE(opened.ledger) << opened.notice;
    ASSERT_FALSE(opened.ledger->recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
  }
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(0, ::stat(w.file().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(w.dir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
#endif
}

// An old ledger of JSON Lines is imported once, whole, in the order of its lines; lines that
// are no entry are left out; the file is kept beside under another name.
TEST(Ledger, ImportsAnOldLedgerOnceAndKeepsItBeside) {
  LedgerWorld w;
  std::filesystem::create_directories(w.dir());
  const std::string old = w.file(ledger::kOldLedgerFile);
  // Absolute on the system it runs on, and as JSON writes it.
#ifdef _WIN32
  const std::string in = "C:/in/";
#else
  const std::string in = "/in/";
#endif
  {
    std::ofstream out(old, std::ios::binary);
    auto line = [&](const std::string& job, const std::string& event, const std::string& more) {
      out << R"({"time":"2026-05-01T10:00:00Z","base_url":")" << kS1 << R"(","job_id":")" << job
          << R"(","event":")" << event << "\"" << more << "}\n";
    };
    const std::string content =
        R"(,"input":")" + in + R"(a.pdf","size":100,"sha256":")" + kA + "\"";
    line("J1", "submitted", content);
    line("J1", "status", R"(,"status":"failed")");
    out << "{\"time\":\"2026-05-01T10:00:00Z\",\"job\n";  // cut short by a crash
    out << "not json at all\n";
    line("J2", "submitted", R"(,"input":")" + in + R"(b.pdf","size":100,"sha256":")" + kB + "\"");
    line("J2", "status", R"(,"status":"completed")");
    line("J2", "output", R"(,"output":")" + in + R"(b_fixed.pdf")");
    line("J1", "retried", "");
    line("J3", "submitted", R"(,"input":"https://example.test/c.pdf")");
  }
  {
    ledger::Opened opened = w.open();
    ASSERT_TRUE(opened.ledger) << opened.notice;
    ledger::Ledger& l = *opened.ledger;
    EXPECT_EQ("J1", latestID(l, kS1, kA));
    EXPECT_EQ("J2", latestID(l, kS1, kB));
    base::Result<std::optional<ledger::Job>> b = l.latest(kS1, {100, kB});
    ASSERT_TRUE(b && *b);
    EXPECT_EQ("completed", (*b)->status);
    EXPECT_EQ(in + "b_fixed.pdf", (*b)->output);
    EXPECT_EQ("2026-05-01T10:00:00Z", (*b)->submitted);
    // The retry left J1 running again.
    EXPECT_EQ(
        (std::vector<std::string>{"J3:?", "J2:completed " + in + "b.pdf", "J1:? " + in + "a.pdf"}),
        listing(l));
  }
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(old + ledger::kImportedSuffix));
  // Imported once: opening again finds the same jobs, no more.
  ledger::Opened again = w.open();
  ASSERT_TRUE(again.ledger) << again.notice;
  EXPECT_EQ(3u, listing(*again.ledger).size());
}

// Where the ledger will not be: it goes without, says so in one line, and changes nothing
// there; what is the user's own and no ledger is moved aside and a new ledger begun.
TEST(Ledger, RefusesPlacesItCannotTrustAndBeginsAnewOverWhatIsDamaged) {
  struct Case {
    const char* name;
    std::function<void(LedgerWorld&)> arrange;
    const char* notice;  // a part of it; empty: none
    bool used;           // the run has a ledger
    bool movedAside;
  };
  const Case cases[] = {
      {"no state folder", [](LedgerWorld& w) { w.env = testsupport::FakeEnv(); }, "has no place",
       false, false},
      {"a file where its folder should be",
       [](LedgerWorld& w) { std::ofstream(w.dir(), std::ios::binary) << "x"; }, "is not used",
       false, false},
      {"a damaged database",
       [](LedgerWorld& w) {
         std::filesystem::create_directories(w.dir());
         std::ofstream(w.file(), std::ios::binary) << std::string(8192, 'x');
       },
       "moved aside", true, true},
      {"another program's database",
       [](LedgerWorld& w) {
         std::filesystem::create_directories(w.dir());
         std::ofstream(w.file(), std::ios::binary)
             << std::string("SQLite format 3\0", 16) << std::string(4080, '\0');
       },
       "moved aside", true, true},
      {"a folder where the database should be",
       [](LedgerWorld& w) { std::filesystem::create_directories(w.file()); }, "moved aside", true,
       true},
      {"a database of another user",
       [](LedgerWorld& w) {
         std::filesystem::create_directories(w.dir());
         std::ofstream(w.file(), std::ios::binary) << "";
         w.files.foreign = ledger::kDatabaseFile;
       },
       "belongs to another user", false, false},
      {"a folder of another user",
       [](LedgerWorld& w) {
         std::filesystem::create_directories(w.dir());
         w.files.foreign = "tagmend";
       },
       "belongs to another user", false, false},
#ifndef _WIN32
      {"a folder others may write to",
       [](LedgerWorld& w) {
         std::filesystem::create_directories(w.dir());
         ::chmod(w.dir().c_str(), 0777);
       },
       "others may write to its folder", false, false},
      {"a symbolic link at the database",
       [](LedgerWorld& w) {
         std::filesystem::create_directories(w.dir());
         std::ofstream(w.state.file("target"), std::ios::binary) << "keep";
         std::filesystem::create_symlink(w.state.file("target"), w.file());
       },
       "is a symbolic link", false, false},
      {"a symbolic link at the folder",
       [](LedgerWorld& w) {
         std::filesystem::create_directories(w.state.file("elsewhere"));
         std::filesystem::create_directory_symlink(w.state.file("elsewhere"), w.dir());
       },
       "is a symbolic link", false, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerWorld w;
    c.arrange(w);
    ledger::Opened opened = w.open();
    EXPECT_EQ(c.used, opened.ledger != nullptr);
    if (std::string(c.notice).empty()) {
      EXPECT_EQ("", opened.notice);
    } else {
      EXPECT_NE(std::string::npos, opened.notice.find(c.notice)) << opened.notice;
      EXPECT_EQ(std::string::npos, opened.notice.find('\n'));
    }
    if (opened.ledger) {
      EXPECT_FALSE(opened.ledger->recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
    }
    bool aside = false;
    if (std::filesystem::is_directory(w.dir())) {
      for (const auto& entry : std::filesystem::directory_iterator(w.dir())) {
        aside |= entry.path().filename().string().find(".damaged-") != std::string::npos;
      }
    }
    EXPECT_EQ(c.movedAside, aside);
    // What a link pointed to is never touched.
    if (std::filesystem::exists(w.state.file("target"))) {
      EXPECT_EQ("keep", testsupport::readFile(w.state.file("target")).value_or(""));
    }
  }
}

TEST_P(LedgerStores, AClaimExcludesEveryOtherHolderUntilItEnds) {
  ledger::Opened one = w.open();
  ledger::Opened other = w.open();
  ASSERT_TRUE(one.ledger && other.ledger);
  base::Result<std::unique_ptr<ledger::Claim>> claim = one.ledger->tryClaim(kS1, {100, kA});
  ASSERT_TRUE(claim && *claim);
  base::Result<std::unique_ptr<ledger::Claim>> taken = other.ledger->tryClaim(kS1, {100, kA});
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  // Nor does another worker of the same run get it.
  base::Result<std::unique_ptr<ledger::Claim>> again = one.ledger->tryClaim(kS1, {100, kA});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Another content, or the same at another service, is free.
  EXPECT_TRUE(*other.ledger->tryClaim(kS1, {100, kB}));
  EXPECT_TRUE(*other.ledger->tryClaim(kS2, {100, kA}));
  claim->reset();
  EXPECT_TRUE(*other.ledger->tryClaim(kS1, {100, kA}));
}

// Two ledgers open at once, in threads of their own as two runs would be, see each other's
// jobs as soon as they are entered.
TEST_P(LedgerStores, TwoRunsSeeEachOthersJobs) {
  ledger::Opened one = w.open();
  ledger::Opened other = w.open();
  ASSERT_TRUE(one.ledger && other.ledger);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      ledger::Ledger& l = t % 2 ? *one.ledger : *other.ledger;
      for (int i = 0; i < 25; ++i) {
        const std::string id = "T" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(l.recordAccepted(kS1, upload(id, std::string(64, 'a' + t), "/in/" + id)));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(100u, listing(*one.ledger).size());
  EXPECT_EQ("T1-24", latestID(*other.ledger, kS1, std::string(64, 'b')));
}

// Runs started together all open the ledger that the first of them makes: none is left without
// one because another was making the file at that moment.
TEST(Ledger, RunsStartedTogetherEachOpenIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    LedgerWorld w;
    std::vector<ledger::Opened> opened(4);
    std::vector<std::thread> runs;
    for (ledger::Opened& each : opened) runs.emplace_back([&] { each = w.open(); });
    for (std::thread& run : runs) run.join();
    for (const ledger::Opened& each : opened) EXPECT_TRUE(each.ledger) << each.notice;
  }
}

// Where the setting puts the ledger: the state folder's, a database of the user's choosing,
// or a team's; what it cannot use is said, and the password of a URL never shown.
TEST(PlaceOf, ReadsTheSettingAndHidesAnyPassword) {
  testsupport::FakeEnv env;
#ifdef _WIN32
  env.set("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local");
  const std::string state = "C:\\Users\\me\\AppData\\Local\\tagmend\\ledger.db";
  const std::string absolute = "D:\\ledgers\\team.db";
#else
  env.set("HOME", "/home/me");
  const std::string state = "/home/me/.local/state/tagmend/ledger.db";
  const std::string absolute = "/srv/ledgers/team.db";
#endif
  using Store = ledger::Place::Store;
  struct Case {
    std::string setting;
    Store store;
    std::string where;
    std::string shown;
    std::string problem;
  };
  const std::string hidden =
      "holds a password; leave it out: libpq reads it from the password file (PGPASSFILE, "
      "~/.pgpass, %APPDATA%\\postgresql\\pgpass.conf) or PGPASSWORD";
  const Case cases[] = {
      {"", Store::kLocal, state, state, ""},
      {absolute, Store::kLocal, absolute, absolute, ""},
      {"ledger.db", Store::kNone, "", "ledger.db",
       "the ledger setting must be an absolute path or a postgresql:// URL"},
      {"postgresql://ops@db.example:5433/tagmend?sslmode=verify-full", Store::kTeam,
       "postgresql://ops@db.example:5433/tagmend?sslmode=verify-full",
       "postgresql://ops@db.example:5433/tagmend?sslmode=verify-full", ""},
      {"POSTGRES://db.example/tagmend", Store::kTeam, "POSTGRES://db.example/tagmend",
       "POSTGRES://db.example/tagmend", ""},
      {"postgresql://ops:s3cret@db.example/tagmend", Store::kNone, "",
       "postgresql://ops:[REDACTED]@db.example/tagmend",
       "the ledger URL postgresql://ops:[REDACTED]@db.example/tagmend " + hidden},
      {"postgresql://ops:@db.example/tagmend", Store::kNone, "",
       "postgresql://ops:[REDACTED]@db.example/tagmend",
       "the ledger URL postgresql://ops:[REDACTED]@db.example/tagmend " + hidden},
      {"postgresql://db.example/tagmend?sslmode=require&password=s3cret", Store::kNone, "",
       "postgresql://db.example/tagmend?sslmode=require&password=[REDACTED]",
       "the ledger URL postgresql://db.example/tagmend?sslmode=require&password=[REDACTED] " +
           hidden},
      {"postgresql://db.example:port/tagmend", Store::kNone, "", "",
       "the ledger URL is not a URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ledger::Place place = ledger::placeOf(env, c.setting);
    EXPECT_EQ(c.store, place.store);
    EXPECT_EQ(c.where, place.where);
    EXPECT_EQ(c.shown, place.shown);
    EXPECT_EQ(!c.setting.empty(), place.configured);
    EXPECT_EQ(c.problem, place.problem.substr(0, c.problem.size()));
    EXPECT_EQ(c.problem.empty(), place.problem.empty());
    EXPECT_EQ(std::string::npos, place.shown.find("s3cret"));
    EXPECT_EQ(std::string::npos, place.problem.find("s3cret"));
  }
}

// A database the setting names keeps the rules of the state folder's, its lock file beside it;
// a setting that cannot be used keeps every upload back and says so, while what this machine's
// own ledger knows still serves.
TEST(Ledger, TheSettingPlacesItOrKeepsUploadsBack) {
  LedgerWorld w;
  w.setting = platform::joinPath(w.state.path(), platform::joinPath("shared", "team.db"));
  {
    ledger::Opened opened = w.open();
    ASSERT_TRUE(opened.ledger) << opened.notice;
    EXPECT_EQ("", opened.notice);
    ASSERT_FALSE(opened.ledger->recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
    base::Result<std::unique_ptr<ledger::Claim>> claim = opened.ledger->tryClaim(kS1, {100, kA});
    ASSERT_TRUE(claim && *claim);
    EXPECT_FALSE(opened.ledger->uploadRefusal());
  }
  EXPECT_TRUE(std::filesystem::exists(w.setting));
  EXPECT_TRUE(std::filesystem::exists(w.setting + ledger::kLockSuffix));
  EXPECT_FALSE(std::filesystem::exists(w.dir()));
  {
    // The state folder's ledger, written to before the setting is spoilt.
    LedgerWorld local;
    local.env = w.env;
    ledger::Opened own = local.open();
    ASSERT_TRUE(own.ledger) << own.notice;
    ASSERT_FALSE(own.ledger->recordAccepted(kS1, upload("J2", kB, "/in/b.pdf")));
  }
  for (const std::string& setting :
       {std::string("team.db"), std::string("postgresql://ops:pw@db.example/tagmend")}) {
    SCOPED_TRACE(setting);
    w.setting = setting;
    ledger::Opened opened = w.open();
    ASSERT_TRUE(opened.ledger);
    EXPECT_NE(std::string::npos, opened.notice.find("; no file is sent until the setting is "
                                                    "changed"))
        << opened.notice;
    EXPECT_EQ(std::string::npos, opened.notice.find("pw@"));
    base::Error refused = opened.ledger->uploadRefusal();
    EXPECT_EQ("not sent: " + opened.notice, refused.message());
    EXPECT_EQ("J2", latestID(*opened.ledger, kS1, kB));
  }
}

// A team ledger that cannot be reached (here a port where nothing listens, or, on Windows, no
// libpq.dll on the Path) keeps every upload back with one line saying why; reads are served by
// this machine's own ledger.
TEST(UnreachableTeamLedger, KeepsEveryUploadBack) {
  LedgerWorld w;
  {
    LedgerWorld local;
    local.env = w.env;
    ledger::Opened own = local.open();
    ASSERT_TRUE(own.ledger) << own.notice;
    ASSERT_FALSE(own.ledger->recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
  }
  w.setting = "postgresql://tagmend@127.0.0.1:1/tagmend?sslmode=disable";
  ledger::Opened opened = w.open();
  ASSERT_TRUE(opened.ledger);
  const std::string suffix =
      "; no file is sent until it can be used, since a run without it could pay twice for a "
      "document";
#ifdef _WIN32
  EXPECT_EQ("the team ledger needs PostgreSQL's client library, libpq.dll, on the Path" + suffix,
            opened.notice);
#else
  const std::string start = "team ledger " + w.setting + ": ";
  EXPECT_EQ(start, opened.notice.substr(0, start.size()));
  EXPECT_NE(std::string::npos, opened.notice.find("Connection refused")) << opened.notice;
  EXPECT_EQ(suffix, opened.notice.substr(opened.notice.size() - suffix.size()));
#endif
  EXPECT_EQ(std::string::npos, opened.notice.find('\n'));
  EXPECT_EQ("not sent: " + opened.notice, opened.ledger->uploadRefusal().message());
  EXPECT_EQ("J1", latestID(*opened.ledger, kS1, kA));
  EXPECT_EQ(1u, listing(*opened.ledger).size());
}

// The team ledger's own rules, in a database of its own.
class TeamLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db = testsupport::TestDatabase::make(why);
    if (!db) GTEST_SKIP() << why;
    w.setting = db->url();
  }
  std::unique_ptr<testsupport::TestDatabase> db;
  LedgerWorld w;
};

// The first use from a machine copies its ledger in, once: what it paid for is followed from
// the team ledger, and what it enters later stays its own.
TEST_F(TeamLedger, CopiesThisMachinesLedgerInOnce) {
  LedgerWorld local;
  local.env = w.env;
  // Both machines enter their jobs in the same second, however slowly the test runs.
  const auto second = std::chrono::system_clock::now();
  local.clock.stopWall(second);
  {
    ledger::Opened own = local.open();
    ASSERT_TRUE(own.ledger) << own.notice;
    ledger::Ledger& l = *own.ledger;
    ASSERT_FALSE(l.recordAccepted(kS1, upload("J1", kA, "/in/a.pdf")));
    ASSERT_FALSE(l.recordStatus(kS1, read("J1", "completed")));
    ASSERT_FALSE(l.recordOutput(kS1, "J1", "/in/a_fixed.pdf", {2000, kB}));
    ASSERT_FALSE(l.recordAccepted(kS2, upload("J2", kB, "/in/b.pdf")));
    ledger::Accepted url;
    url.jobID = "J3";
    url.input = "https://example.test/c.pdf";
    ASSERT_FALSE(l.recordAccepted(kS1, url));
  }
  {
    // Another machine's job of the same content, sent to the team ledger before.
    LedgerWorld elsewhere;
    elsewhere.setting = w.setting;
    elsewhere.clock.stopWall(second);
    ledger::Opened other = elsewhere.open();
    ASSERT_TRUE(other.ledger) << other.notice;
    EXPECT_EQ("", other.notice);
    ASSERT_FALSE(other.ledger->recordAccepted(kS2, upload("J0", kB, "/mnt/b.pdf")));
  }
  {
    ledger::Opened opened = w.open();
    ASSERT_TRUE(opened.ledger) << opened.notice;
    EXPECT_EQ("the jobs of the ledger of paid jobs " + w.file() +
                  " were copied into the team ledger " + w.setting,
              opened.notice);
    ledger::Ledger& l = *opened.ledger;
    EXPECT_FALSE(l.uploadRefusal());
    base::Result<std::optional<ledger::Job>> a = l.latest(kS1, {100, kA});
    ASSERT_TRUE(a && *a);
    EXPECT_EQ("J1", (*a)->jobID);
    EXPECT_EQ("completed", (*a)->status);
    EXPECT_EQ("/in/a_fixed.pdf", (*a)->output);
    base::Result<std::optional<ledger::Output>> output = l.outputAt("/in/a_fixed.pdf");
    ASSERT_TRUE(output && *output);
    EXPECT_EQ(kB, (*output)->bytes.sha256);
    EXPECT_EQ("J2", latestID(l, kS2, kB));
    // Entered at one time: the jobs copied in come after the one the team ledger had.
    EXPECT_EQ(
        (std::vector<std::string>{"J3:?", "J2:queued /in/b.pdf /mnt/b.pdf",
                                  "J1:completed /in/a.pdf", "J0:queued /in/b.pdf /mnt/b.pdf"}),
        listing(l));
  }
  {
    ledger::Opened own = local.open();
    ASSERT_TRUE(own.ledger) << own.notice;
    ASSERT_FALSE(own.ledger->recordAccepted(kS1, upload("J4", std::string(64, 'c'), "/in/c.pdf")));
  }
  ledger::Opened again = w.open();
  ASSERT_TRUE(again.ledger) << again.notice;
  EXPECT_EQ("", again.notice);
  EXPECT_EQ(4u, listing(*again.ledger).size());
  EXPECT_EQ("", latestID(*again.ledger, kS1, std::string(64, 'c')));
}

// A claim is the session's: when its connection ends, another machine may take the content,
// and the run that lost it sends nothing more.
TEST_F(TeamLedger, AClaimEndsWithItsConnectionAndTheRunThatLostItSendsNothing) {
  LedgerWorld other;
  other.setting = w.setting;
  w.setting += "&application_name=losing";
  ledger::Opened one = w.open();
  ledger::Opened two = other.open();
  ASSERT_TRUE(one.ledger && two.ledger) << one.notice << two.notice;
  base::Result<std::unique_ptr<ledger::Claim>> claim = one.ledger->tryClaim(kS1, {100, kA});
  ASSERT_TRUE(claim && *claim);
  base::Result<std::unique_ptr<ledger::Claim>> taken = two.ledger->tryClaim(kS1, {100, kA});
  ASSERT_TRUE(taken);
  ASSERT_FALSE(*taken);
  // Ended as a restart of the server or a broken network would end it, and waited for.
  base::Result<std::optional<std::string>> ended = db->value(
      "SELECT bool_and(pg_terminate_backend(pid, 60000))::text FROM pg_stat_activity "
      "WHERE application_name = 'losing'");
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ("true", ended->value_or(""));
  taken = two.ledger->tryClaim(kS1, {100, kA});
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_FALSE(one.ledger->latest(kS1, {100, kB}));
  base::Error refused = one.ledger->uploadRefusal();
  ASSERT_TRUE(refused);
  EXPECT_EQ("not sent: team ledger " + w.setting + ": ",
            refused.message().substr(0, ("not sent: team ledger " + w.setting + ": ").size()));
  EXPECT_FALSE(one.ledger->tryClaim(kS1, {100, kB}));
  claim->reset();
  EXPECT_FALSE(two.ledger->uploadRefusal());
}

// The schema is the program's: a database that a newer version has changed is not used, and
// nothing is sent.
TEST_F(TeamLedger, ASchemaOfANewerVersionKeepsUploadsBack) {
  {
    ledger::Opened made = w.open();
    ASSERT_TRUE(made.ledger) << made.notice;
  }
  base::Result<std::optional<std::string>> version =
      db->value("SELECT version::text FROM tagmend.version");
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(std::to_string(ledger::kTeamSchemaVersion), version->value_or(""));
  ASSERT_FALSE(db->exec("UPDATE tagmend.version SET version = version + 1"));
  ledger::Opened opened = w.open();
  ASSERT_TRUE(opened.ledger);
  EXPECT_NE(std::string::npos, opened.notice.find(": made by a newer version of tagmend; "))
      << opened.notice;
  EXPECT_TRUE(opened.ledger->uploadRefusal());
}

// Runs that start together on a new database make its schema once.
TEST_F(TeamLedger, RunsThatStartTogetherMakeTheSchemaOnce) {
  std::vector<ledger::Opened> opened(6);
  std::vector<std::thread> runs;
  std::vector<std::unique_ptr<LedgerWorld>> worlds;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    worlds.push_back(std::make_unique<LedgerWorld>());
    worlds.back()->setting = w.setting;
  }
  for (std::size_t i = 0; i < opened.size(); ++i) {
    runs.emplace_back([&, i] { opened[i] = worlds[i]->open(); });
  }
  for (std::thread& run : runs) run.join();
  for (ledger::Opened& one : opened) {
    ASSERT_TRUE(one.ledger);
    EXPECT_EQ("", one.notice);
    EXPECT_FALSE(one.ledger->uploadRefusal());
  }
  base::Result<std::optional<std::string>> rows =
      db->value("SELECT count(*)::text FROM tagmend.version");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ("1", rows->value_or(""));
}

// A run keeps its statements for their next use: one read before another run wrote must not
// keep it from seeing what was written since, nor a read's values carry over to the next.
TEST(Ledger, ARunSeesWhatAnotherWroteSinceItsLastRead) {
  LedgerWorld w;
  ledger::Opened one = w.open();
  ledger::Opened other = w.open();
  ASSERT_TRUE(one.ledger && other.ledger);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "J" + std::to_string(i);
    EXPECT_EQ(i == 0 ? "" : "J" + std::to_string(i - 1), latestID(*one.ledger, kS1, kA));
    EXPECT_EQ("", latestID(*one.ledger, kS1, kB));
    // A listing left after its first job.
    EXPECT_FALSE(one.ledger->eachJob({}, [](const ledger::Job&, const auto&) { return false; }));
    ASSERT_FALSE(other.ledger->recordAccepted(kS1, upload(id, kA, "/in/" + id)));
    EXPECT_EQ(id, latestID(*one.ledger, kS1, kA));
    EXPECT_EQ(static_cast<std::size_t>(i + 1), listing(*one.ledger).size());
  }
}

TEST(OldLedgerLine, ALineThatIsNoEntryIsLeftOut) {
  const std::string good =
      R"({"time":"2026-01-31T12:00:00Z","base_url":"u","job_id":"J","event":"submitted"})";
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
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_FALSE(ledger::jsonl::decodeEntry(line));
  }
  std::optional<ledger::jsonl::Entry> entry = ledger::jsonl::decodeEntry(good);
  ASSERT_TRUE(entry);
  EXPECT_EQ("J", entry->jobID);
  EXPECT_EQ("submitted", entry->event);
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

}  // namespace
