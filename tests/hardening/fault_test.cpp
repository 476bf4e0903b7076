// Faults from outside: cut connections, a directory that turns read-only, a full disk. Each
// ends in one clear error with no output file, no temporary file, and earlier files intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "service/download.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

class Faults : public ::testing::Test {
 protected:
  testsupport::RunResult tagmend(const std::vector<std::string>& args,
                                 const std::string& program = TAGMEND_BIN) {
    std::vector<std::string> full = args;
    std::string prog = program;
    // A shell runs the program as "$0" after its two words "-c SCRIPT".
    if (program != TAGMEND_BIN) full.insert(full.begin() + 2, TAGMEND_BIN);
    return testsupport::runProgram(
        prog, full, {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", sandbox.baseURL()}},
        "", home.path(), dir.path());
  }
  void completedJob(const std::string& id) {
    sandbox.script({{"method", "GET"},
                    {"path", "/api/v1/jobs/" + id},
                    {"times", 0},
                    {"body", R"({"job_id":")" + id + R"(","status":"completed"})"}});
  }
  static void expectOneLine(const testsupport::RunResult& r) {
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.rfind("tagmend: ", 0)) << r.err;
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  }

  testsupport::Sandbox sandbox;
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

TEST_F(Faults, ConnectionClosedInTheMiddleOfAJSONReply) {
  const std::string job = R"({"job_id":"J1","status":"completed","original_filename":"a.pdf"})";
  for (const char* path : {"/api/v1/jobs/J1", "/api/v1/usage"}) {
    SCOPED_TRACE(path);
    sandbox.script({{"path", path}, {"body", job}, {"close_after", 20}});
    testsupport::RunResult r =
        tagmend({std::string(path) == "/api/v1/usage" ? "usage" : "status", "J1"});
    expectOneLine(r);
  }
}

TEST_F(Faults, ConnectionClosedInTheMiddleOfADownload) {
  struct Case {
    const char* name;
    nlohmann::json body;
  };
  const Case cases[] = {
      {"declared length", {{"body_bytes", 2000000}, {"close_after", 700000}}},
      {"chunked, cut mid-way",
       {{"body_bytes", 3000000}, {"chunked", true}, {"close_after", 65536}}},
      {"chunked, cut at 0 bytes", {{"body_bytes", 3000000}, {"chunked", true}, {"close_after", 0}}},
  };
  dir.write("kept.pdf", "earlier");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.reset();
    completedJob("J1");
    nlohmann::json script = c.body;
    script["path"] = "/api/v1/jobs/J1/pdf";
    sandbox.script(script);
    testsupport::RunResult r = tagmend({"download", "J1", "out.pdf"});
    expectOneLine(r);
    EXPECT_NE(std::string::npos, r.err.find("transfer closed")) << r.err;
    EXPECT_EQ((std::vector<std::string>{"kept.pdf"}), testsupport::namesIn(dir.path()));
    EXPECT_EQ("earlier", testsupport::readFile(dir.file("kept.pdf")));
  }
}

// A file-size limit of 64 KiB stands for a full disk: the program itself ignores the signal
// that the limit sends, so the write fails with EFBIG and the run cleans up and names the job.
TEST_F(Faults, DiskFullWhileTheTemporaryFileIsWritten) {
  completedJob("J1");
  sandbox.script({{"method", "POST"},
                  {"path", "/api/v1/jobs"},
                  {"status", 202},
                  {"body", R"({"job_id":"J1","status":"queued"})"}});
  sandbox.script(
      {{"path", "/api/v1/jobs/J1/pdf"}, {"times", 0}, {"body_bytes", 1000000}, {"pdf", true}});
  dir.write("report.pdf", testsupport::tinyPDF());
  // The ledger is made before the disk fills.
  ASSERT_EQ(0, tagmend({"jobs"}).exitCode);
  for (std::vector<std::string> args : {std::vector<std::string>{"download", "J1", "out.pdf"},
                                        std::vector<std::string>{"report.pdf"}}) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), {"-c", "ulimit -f 64; exec \"$0\" \"$@\""});
    testsupport::RunResult r = tagmend(args, "/bin/sh");
    expectOneLine(r);
    EXPECT_NE(std::string::npos, r.err.find("too large")) << "[" << r.err << "]";
    if (args.size() == 3) {
      EXPECT_NE(std::string::npos, r.err.find("; job remains finished; resume with tagmend "
                                              "download J1 OUTPUT.pdf\n"))
          << r.err;
    }
    EXPECT_EQ((std::vector<std::string>{"report.pdf"}), testsupport::namesIn(dir.path()));
  }
}

// A reply lost after the whole upload went out may hide a job the service created.
TEST_F(Faults, AReplyLostAfterTheUploadSaysTheServiceMayHaveAcceptedIt) {
  sandbox.script({{"method", "POST"}, {"path", "/api/v1/jobs"}, {"drop", true}});
  dir.write("report.pdf", testsupport::tinyPDF());
  testsupport::RunResult r = tagmend({"report.pdf"});
  expectOneLine(r);
  EXPECT_EQ(0u, r.err.rfind("tagmend: Post \"" + sandbox.baseURL() + "/jobs\": ", 0)) << r.err;
  EXPECT_NE(std::string::npos,
            r.err.find("; the request was sent in full, so the service may have accepted it\n"))
      << r.err;
  // A refused connection sent nothing, and says nothing of the kind.
  testsupport::RunResult refused = testsupport::runProgram(
      TAGMEND_BIN, {"report.pdf"},
      {{"TAGMEND_API_KEY", sandbox.apiKey()}, {"TAGMEND_API_URL", "http://127.0.0.1:1/api/v1"}}, "",
      home.path(), dir.path());
  expectOneLine(refused);
  EXPECT_EQ(std::string::npos, refused.err.find("may have accepted")) << refused.err;
}

// A temporary file whose flush and close are told to `events`, and whose flush fails with
// `syncFailure` when that is set.
class WatchedFile : public platform::File {
 public:
  WatchedFile(std::unique_ptr<platform::File> file, std::vector<std::string>& events,
              const std::string& syncFailure)
      : file_(std::move(file)), events_(events), syncFailure_(syncFailure) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override { return file_->read(buf, n); }
  base::Error write(const char* data, std::size_t n) override {
    if (events_.empty() || events_.back() != "write") events_.push_back("write");
    return file_->write(data, n);
  }
  base::Result<platform::FileInfo> stat() override { return file_->stat(); }
  base::Error seek(std::int64_t offset) override { return file_->seek(offset); }
  base::Error sync() override {
    events_.push_back("sync");
    if (!syncFailure_.empty()) return base::Error(syncFailure_);
    return file_->sync();
  }
  base::Error close() override {
    events_.push_back("close");
    return file_->close();
  }

 private:
  std::unique_ptr<platform::File> file_;
  std::vector<std::string>& events_;
  std::string syncFailure_;
};

// Real files whose output step is watched, and made to fail after the artifact is on disk:
// the flush of the temporary file (a disk that fails), or the move to the output's name (a
// directory that turns read-only in between, a refusal root would not get from the
// permission bits).
class OutputStep : public platform::RealFiles {
 public:
  using RealFiles::RealFiles;
  base::Result<std::unique_ptr<platform::File>> createTemp(const std::string& dir,
                                                           std::string_view prefix,
                                                           std::string_view suffix,
                                                           std::string* path) override {
    base::Result<std::unique_ptr<platform::File>> file =
        RealFiles::createTemp(dir, prefix, suffix, path);
    if (!file) return file;
    return std::unique_ptr<platform::File>(
        std::make_unique<WatchedFile>(std::move(*file), events, syncFailure));
  }
  base::Error moveNoReplace(const std::string& from, const std::string& to) override {
    events.push_back("move");
    if (!moveFailure.empty()) return base::Error(moveFailure);
    return RealFiles::moveNoReplace(from, to);
  }
  std::string syncFailure;
  std::string moveFailure;
  std::vector<std::string> events;
};

class OutputStepFaults : public Faults {
 protected:
  base::Error download() {
    completedJob("J1");
    sandbox.script({{"path", "/api/v1/jobs/J1/pdf"}, {"body", "%PDF-1.7 artifact\n%%EOF\n"}});
    testsupport::FakeEnv env;
    platform::RealClock clock;
    platform::SystemHttp http{env, clock};
    platform::Platform os{files, env, clock, http, random};
    base::Config config;
    config.APIKey = sandbox.apiKey();
    config.BaseURL = sandbox.baseURL();
    return service::downloadPDF(platform::Context::background(os), config, "J1",
                                dir.file("out.pdf"));
  }
  platform::SystemRandom random;
  OutputStep files{random};
};

// The artifact is on the disk before it takes the output's name, so that a power cut can
// leave no empty or partial file under that name.
TEST_F(OutputStepFaults, FlushesTheArtifactBeforeItTakesTheOutputsName) {
  base::Error err = download();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ((std::vector<std::string>{"write", "sync", "close", "move"}), files.events);
  EXPECT_EQ(std::vector<std::string>{"out.pdf"}, testsupport::namesIn(dir.path()));
  EXPECT_EQ("%PDF-1.7 artifact\n%%EOF\n", testsupport::readFile(dir.file("out.pdf")));
}

TEST_F(OutputStepFaults, AFailedFlushSavesNothing) {
  files.syncFailure = "sync " + dir.file(".tagmend-1.pdf") + ": input/output error";
  base::Error err = download();
  EXPECT_EQ(files.syncFailure, err.message());
  EXPECT_EQ((std::vector<std::string>{"write", "sync", "close"}), files.events);
  EXPECT_TRUE(testsupport::namesIn(dir.path()).empty());
}

TEST_F(OutputStepFaults, DirectoryTurnsReadOnlyBeforeTheOutputIsNamed) {
  files.moveFailure = "open " + dir.file("out.pdf") + ": read-only file system";
  base::Error err = download();
  EXPECT_EQ(files.moveFailure, err.message());
  EXPECT_EQ("move", files.events.back());
  EXPECT_TRUE(testsupport::namesIn(dir.path()).empty());
}

}  // namespace
