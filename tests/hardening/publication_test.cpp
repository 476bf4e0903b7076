// The output of a download is the whole artifact or nothing: killed at any step, with hard
// links or on a file system without them, the program never leaves a partial file under the
// output's name, and where no name can be given without risk it says so and saves nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "support/child.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

class Publication : public ::testing::Test {
 protected:
  Publication() {
    // A few MiB, written into the temporary file in many pieces.
    testsupport::PDFShape shape;
    shape.imageBytes = 2 * 1024 * 1024;
    dir.write("report.pdf", testsupport::makePDF(shape));
  }

  // The fix command on report.pdf, started in the background with tests/support/file_calls.cpp
  // preloaded and the variables it reads.
  std::unique_ptr<testsupport::Child> fix(const std::vector<std::string>& fileCalls) const {
    std::vector<std::string> env = {"LD_PRELOAD=" TAGMEND_FILE_CALLS_LIB,
                                    // An address-sanitized program wants its runtime first; the
                                    // preloaded library comes before it.
                                    "ASAN_OPTIONS=verify_asan_link_order=0",
                                    "TAGMEND_API_KEY=" + sandbox.apiKey(),
                                    "TAGMEND_API_URL=" + sandbox.baseURL()};
    env.insert(env.end(), fileCalls.begin(), fileCalls.end());
    return std::make_unique<testsupport::Child>(TAGMEND_BIN, std::vector<std::string>{"report.pdf"},
                                                testsupport::programEnvironment(home.path(), env),
                                                dir.path());
  }

  // The artifact of the last job downloaded, as the service sends it.
  std::string lastArtifact() const {
    std::string id;
    for (const auto& request : sandbox.requests()) {
      std::string target = request["target"];
      if (request["method"] == "GET" && target.ends_with("/pdf")) {
        id = target.substr(0, target.size() - 4);
        id = id.substr(id.rfind('/') + 1);
      }
    }
    testsupport::SandboxReply reply = sandbox.send("GET", "/api/v1/jobs/" + id + "/pdf",
                                                   {"Authorization: Bearer " + sandbox.apiKey()});
    EXPECT_EQ(200, reply.status) << id;
    return reply.body;
  }

  // Removes everything but the input, as a run left it.
  void clear() const {
    for (const std::string& name : testsupport::namesIn(dir.path())) {
      if (name != "report.pdf") std::filesystem::remove(dir.file(name));
    }
  }

  testsupport::Sandbox sandbox{{"--job-ms", "0"}};
  testsupport::TempDir home;
  testsupport::TempDir dir;
};

// The program is stopped and killed right after each of the calls that flush, name or
// remove files (the flush of the artifact, its naming, the removal of the temporary name),
// and after writes spread over the download, the last one included: each time, the output is
// either missing or the artifact byte for byte. With a hard link, and with a rename that
// refuses to replace where the file system has no links.
TEST_F(Publication, AKillAtAnyStepLeavesTheWholeArtifactOrNothing) {
  for (const std::string refused : {"", "link=EPERM"}) {
    SCOPED_TRACE("refused: " + refused);
    const std::string refusing = "TAGMEND_TEST_REFUSED_CALLS=" + refused;
    // A whole run first: the artifact, and how many calls of each kind a run makes.
    const std::string counts = home.file("counts");
    int status = fix({refusing, "TAGMEND_TEST_CALL_COUNT=" + counts})->wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string artifact = lastArtifact();
    ASSERT_GT(artifact.size(), 2u * 1024 * 1024);
    ASSERT_EQ(artifact, testsupport::readFile(dir.file("report_fixed.pdf")));
    long writes = 0, names = 0;
    std::ifstream(counts) >> writes >> names;
    ASSERT_GT(writes, 8);
    ASSERT_GE(names, 3);  // at least the flush, the naming and a removal
    clear();

    std::set<std::string> stops;
    for (long n = 1; n <= names; ++n) stops.insert("name:" + std::to_string(n));
    for (long part = 1; part <= 6; ++part)
      stops.insert("write:" + std::to_string(writes * part / 6));
    for (const std::string& stop : stops) {
      SCOPED_TRACE("stopped and killed after " + stop);
      std::unique_ptr<testsupport::Child> child =
          fix({refusing, "TAGMEND_TEST_STOP_AFTER=" + stop});
      ASSERT_GT(child->pid(), 0);
      // A run may make a few calls fewer than the first: it then ends on its own.
      if (WIFSTOPPED(child->waitStoppedOrEnded())) {
        ::kill(child->pid(), SIGKILL);
        (void)child->wait();
      }
      std::optional<std::string> output = testsupport::readFile(dir.file("report_fixed.pdf"));
      if (output) {
        EXPECT_EQ(artifact.size(), output->size());
        EXPECT_TRUE(*output == artifact) << "the output differs from the artifact";
      }
      clear();
    }
  }
}

// A file system with neither hard links nor a rename that refuses to replace: the fix command
// says so and names the job to download from elsewhere, and saves nothing.
TEST_F(Publication, WithoutASafeWayToNameTheOutputNothingIsSaved) {
  testsupport::RunResult r =
      testsupport::runTagmend({"report.pdf"},
                              {{"LD_PRELOAD", TAGMEND_FILE_CALLS_LIB},
                               {"TAGMEND_TEST_REFUSED_CALLS", "link=EOPNOTSUPP,renameat2=EINVAL"},
                               {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                               {"TAGMEND_API_KEY", sandbox.apiKey()},
                               {"TAGMEND_API_URL", sandbox.baseURL()}},
                              "", home.path(), dir.path());
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("", r.out);
  const std::string want =
      "tagmend: rename report_fixed.pdf: the file system cannot publish a file without the risk "
      "of replacing another; nothing was saved; job remains finished; resume with tagmend "
      "download ";
  EXPECT_EQ(0u, r.err.rfind(want, 0)) << r.err;
  EXPECT_EQ(std::vector<std::string>{"report.pdf"}, testsupport::namesIn(dir.path()));
}

}  // namespace
