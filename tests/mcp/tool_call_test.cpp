#include "mcp/tool_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

using testsupport::pdfNamed;
using testsupport::tinyPDF;

// An absolute path by the host's rule.
#ifdef _WIN32
#define ABSOLUTE_OUTPUT "C:/x/out.pdf"
#else
#define ABSOLUTE_OUTPUT "/tmp/x/out.pdf"
#endif

// The text as a JSON string literal: paths may hold backslashes.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

// A sandbox whose jobs end at once, reached with the real platform and its key.
class ToolCallTest : public ::testing::Test {
 protected:
  ToolCallTest() : ctx(platform::Context::background(online.os)) {
    config.APIKey = sandbox.apiKey();
    config.BaseURL = sandbox.baseURL();
  }

  base::Result<base::Value> call(const std::string& name, std::string_view arguments) {
    const mcp::Tool* tool = mcp::findTool(name);
    if (tool == nullptr) return base::Error("no tool " + name);
    return mcp::toolCall(ctx, config, *tool, arguments, allowance);
  }

  // The job that a submission of the named file created.
  std::string submitted(const std::string& fileName) {
    std::string path = dir.write(fileName, tinyPDF());
    base::Result<base::Value> job = call("submit_pdf", "{\"file_path\":" + jsonString(path) + "}");
    EXPECT_TRUE(job) << job.error().message();
    return job ? (*job)["job_id"].get<std::string>() : std::string();
  }

  testsupport::Sandbox sandbox{{"--job-ms", "0"}};
  testsupport::OnlinePlatform online;
  platform::Context ctx;
  base::Config config;
  testsupport::TempDir dir;
  mcp::CreditLimit credits;
  mcp::Folders folders;
  mcp::Allowance allowance{credits, folders};
};

TEST_F(ToolCallTest, RefusesArgumentsBeforeAnyRequest) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* want;
  };
  const Case cases[] = {
      {"get_pdf_usage", "[1]", "tool arguments must be an object of strings"},
      {"get_pdf_usage", R"("job_id")", "tool arguments must be an object of strings"},
      {"get_pdf_usage", "5", "tool arguments must be an object of strings"},
      {"get_pdf_usage", "false", "tool arguments must be an object of strings"},
      {"get_pdf_job", R"({"job_id":7})", "tool arguments must be an object of strings"},
      {"get_pdf_job", R"({"job_id":"a","x":{}})", "tool arguments must be an object of strings"},
      {"get_pdf_job", R"({"job_id":["a"]})", "tool arguments must be an object of strings"},
      {"get_pdf_usage", R"({"x":null})", R"(unexpected argument "x")"},
      {"get_pdf_usage", R"({"job_id":"j"})", R"(unexpected argument "job_id")"},
      {"get_pdf_job", R"({"url":"https://example.com/a.pdf"})", R"(unexpected argument "url")"},
      {"submit_pdf", R"({"File_Path":"/tmp/a.pdf"})", R"(unexpected argument "File_Path")"},
      {"get_pdf_usage", R"({"a\"b\\\n\u0007\u00e9\u200b":""})",
       R"(unexpected argument "a\"b\\\n\aé\u200b")"},
      {"submit_pdf", "{}", "provide exactly one of file_path or url"},
      {"submit_pdf", R"({"file_path":" \t","url":null})",
       "provide exactly one of file_path or url"},
      {"submit_pdf", R"({"file_path":"/tmp/a.pdf","url":"https://example.com/a.pdf"})",
       "provide exactly one of file_path or url"},
      {"submit_pdf", R"({"file_path":"a.pdf"})", "file_path must be an absolute local path"},
      {"submit_pdf", R"({"file_path":" ./a.pdf "})", "file_path must be an absolute local path"},
      {"get_pdf_job", "", "invalid job ID"},
      {"get_pdf_job", "null", "invalid job ID"},
      {"get_pdf_job", "{}", "invalid job ID"},
      {"get_pdf_job", R"({"job_id":null})", "invalid job ID"},
      {"get_pdf_job", R"({"job_id":"a/b"})", "invalid job ID"},
      {"get_pdf_job", R"({"job_id":".."})", "invalid job ID"},
      {"wait_for_pdf_job", R"({"job_id":"."})", "invalid job ID"},
      {"retry_pdf_job", "{}", "invalid job ID"},
      {"retry_pdf_job", R"({"job_id":".."})", "invalid job ID"},
      {"download_pdf", R"({"job_id":"..","output_path":")" ABSOLUTE_OUTPUT R"("})",
       "invalid job ID"},
      {"download_pdf", "{}", "output_path is required"},
      {"download_pdf", R"({"job_id":"j","output_path":""})", "output_path is required"},
      {"download_pdf", R"({"job_id":"j","output_path":"out.pdf"})",
       "output_path must be an absolute local path"},
      {"download_pdf", R"({"job_id":"j","output_path":"/tmp/out.pdf","output_path":"out.pdf"})",
       "output_path must be an absolute local path"},
      {"download_pdf", R"({"output_path":"out.pdf","output_path":")" ABSOLUTE_OUTPUT R"("})",
       "invalid job ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    base::Result<base::Value> result = call(c.tool, c.arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(c.want, result.error().message());
    EXPECT_EQ(nlohmann::json::array(), sandbox.requests());
  }
}

// Files that record each path asked for and open none.
class RecordingFiles : public platform::Files {
 public:
  base::Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override {
    return refuse(path);
  }
  base::Result<std::unique_ptr<platform::File>> createTemp(const std::string& dir, std::string_view,
                                                           std::string_view,
                                                           std::string*) override {
    return refuse(dir);
  }
  base::Error moveNoReplace(const std::string&, const std::string& to) override {
    return refuse(to).error();
  }
  base::Error remove(const std::string& path) override { return refuse(path).error(); }
  base::Error checkNewName(const std::string& path) override { return refuse(path).error(); }
  base::Error checkNameFits(const std::string& path) override { return refuse(path).error(); }
  std::string openedName(const std::string& path) override {
    touched.push_back(path);
    return path;
  }
  base::Result<std::vector<platform::DirEntry>> listDir(const std::string& path) override {
    return refuse(path).error();
  }
  std::vector<std::string> touched;

 private:
  base::Result<std::unique_ptr<platform::File>> refuse(const std::string& path) {
    touched.push_back(path);
    return base::Error("open " + path + ": no such file or directory");
  }
};

// Shares and device paths are refused on the text alone, before any file or request; a
// verbatim path to a local drive is a local file.
TEST(ToolCallPaths, RefusesNetworkAndDevicePathsBeforeTouchingThem) {
  enum Outcome { kNotAbsolute, kNotLocal, kOpened };
  struct Case {
    const char* path;
    Outcome posix;
    Outcome windows;
  };
  const Case cases[] = {
      {"//server/share/a.pdf", kNotLocal, kNotLocal},
      {"\\\\server\\share\\a.pdf", kNotAbsolute, kNotLocal},
      {"\\\\?\\UNC\\server\\share\\a.pdf", kNotAbsolute, kNotLocal},
      {"\\\\.\\C:\\a.pdf", kNotAbsolute, kNotLocal},
      {"//./pipe/tagmend", kNotLocal, kNotLocal},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\a.pdf", kNotAbsolute, kNotLocal},
      {"\\\\?\\C:\\Docs\\a.pdf", kNotAbsolute, kOpened},
      {"/tmp/a.pdf", kOpened, kNotAbsolute},
      {"C:/Docs/a.pdf", kNotAbsolute, kOpened},
  };
  testsupport::FakeEnv env;
  platform::RealClock clock;
  testsupport::FakeHttp http;
  platform::SystemRandom random;
  base::Config config;
  config.APIKey = "k";
  config.BaseURL = "http://127.0.0.1:9/api/v1";
  mcp::CreditLimit credits;
  mcp::Folders folders;
  mcp::Allowance allowance{credits, folders};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
#ifdef _WIN32
    Outcome want = c.windows;
#else
    Outcome want = c.posix;
#endif
    RecordingFiles files;
    platform::Platform os{files, env, clock, http, random};
    platform::Context ctx = platform::Context::background(os);
    std::string path = jsonString(c.path);

    base::Result<base::Value> submitted = mcp::toolCall(ctx, config, *mcp::findTool("submit_pdf"),
                                                        "{\"file_path\":" + path + "}", allowance);
    ASSERT_FALSE(submitted);
    // An invalid job ID fails before any request: only the path rules can come first.
    base::Result<base::Value> downloaded =
        mcp::toolCall(ctx, config, *mcp::findTool("download_pdf"),
                      "{\"job_id\":\"a/b\",\"output_path\":" + path + "}", allowance);
    ASSERT_FALSE(downloaded);
    switch (want) {
      case kNotAbsolute:
        EXPECT_EQ("file_path must be an absolute local path", submitted.error().message());
        EXPECT_EQ("output_path must be an absolute local path", downloaded.error().message());
        EXPECT_TRUE(files.touched.empty());
        break;
      case kNotLocal:
        EXPECT_EQ("file_path must be a local path, not a network or device path",
                  submitted.error().message());
        EXPECT_EQ("output_path must be a local path, not a network or device path",
                  downloaded.error().message());
        EXPECT_TRUE(files.touched.empty());
        break;
      case kOpened:
        EXPECT_EQ("invalid job ID", downloaded.error().message());
        EXPECT_EQ(std::vector<std::string>{c.path}, files.touched);
        break;
    }
    EXPECT_TRUE(http.sent().empty());
  }
}

// On Windows a device name is refused before anything is opened, and so is an output whose
// name ends in a dot or a space, in every form; on POSIX systems they are names like others.
TEST(ToolCallPaths, RefusesDeviceNamesAndDroppedEndsOnWindowsOnly) {
  struct Case {
    const char* name;
    bool device;
    bool droppedEnd;
  };
  const Case cases[] = {
      {"COM1.pdf", true, false},        {"nul", true, false},
      {"Aux.tar.gz", true, false},      {"lpt9", true, false},
      {"CONIN$", true, false},          {"conout$.pdf", true, false},
      {"com\xC2\xB2.pdf", true, false}, {"PRN.", true, true},
      {"o.pdf.", false, true},          {"o.pdf . .", false, true},
      {"o.pdf ", false, true},          {"COM10.pdf", false, false},
      {"console.pdf", false, false},
  };
#ifdef _WIN32
  const std::vector<std::string> dirs = {"C:\\x\\", "c:/x/", "\\\\?\\C:\\x\\"};
  const bool windows = true;
#else
  const std::vector<std::string> dirs = {"/tmp/x/"};
  const bool windows = false;
#endif
  testsupport::FakeEnv env;
  platform::RealClock clock;
  testsupport::FakeHttp http;
  platform::SystemRandom random;
  base::Config config;
  config.APIKey = "k";
  config.BaseURL = "http://127.0.0.1:9/api/v1";
  mcp::CreditLimit credits;
  mcp::Folders folders;
  mcp::Allowance allowance{credits, folders};
  for (const std::string& dir : dirs) {
    for (const Case& c : cases) {
      const std::string path = dir + c.name;
      SCOPED_TRACE(path);
      RecordingFiles files;
      platform::Platform os{files, env, clock, http, random};
      platform::Context ctx = platform::Context::background(os);

      base::Result<base::Value> submitted =
          mcp::toolCall(ctx, config, *mcp::findTool("submit_pdf"),
                        "{\"file_path\":" + jsonString(path) + "}", allowance);
      ASSERT_FALSE(submitted);
      if (windows && c.device) {
        EXPECT_EQ("file_path must name a file, not a device such as CON, NUL or COM1",
                  submitted.error().message());
        EXPECT_TRUE(files.touched.empty());
      } else {
        // An input's dropped end is no danger: file_path is trimmed of white space only.
        std::string trimmed = path.substr(0, path.find_last_not_of(' ') + 1);
        EXPECT_EQ(std::vector<std::string>{trimmed}, files.touched);
      }

      files.touched.clear();
      base::Result<base::Value> downloaded =
          mcp::toolCall(ctx, config, *mcp::findTool("download_pdf"),
                        "{\"job_id\":\"a/b\",\"output_path\":" + jsonString(path) + "}", allowance);
      ASSERT_FALSE(downloaded);
      if (windows && c.device) {
        EXPECT_EQ("output_path must name a file, not a device such as CON, NUL or COM1",
                  downloaded.error().message());
      } else if (windows && c.droppedEnd) {
        EXPECT_EQ("output_path must not end in a dot or a space", downloaded.error().message());
      } else if (!path.ends_with(".pdf")) {
        EXPECT_EQ("output_path must end in .pdf", downloaded.error().message());
      } else {
        // The job ID's own check, the first step after the path rules.
        EXPECT_EQ("invalid job ID", downloaded.error().message());
      }
      EXPECT_TRUE(files.touched.empty());
      EXPECT_TRUE(http.sent().empty());
    }
  }
}

TEST_F(ToolCallTest, NoArgumentsReadAsNone) {
  for (const char* arguments : {"", "null", "{}", " { } "}) {
    SCOPED_TRACE(arguments);
    base::Result<base::Value> usage = call("get_pdf_usage", arguments);
    ASSERT_TRUE(usage) << usage.error().message();
    EXPECT_EQ(
        R"({"pricing_model":"annual_plus_purchased","annual_remaining":100,"purchased_remaining":10,"available_documents":110,"annual_term_end":"2027-12-31","standard_document":{"max_pages":25,"max_bytes":26214400},"automatic_overage_charges":false})",
        *base::encodeJSON(*usage));
  }
  EXPECT_EQ(4u, sandbox.requests().size());
}

TEST_F(ToolCallTest, SubmitsATrimmedAbsolutePath) {
  std::string path = dir.write("report.pdf", tinyPDF());
  base::Result<base::Value> job =
      call("submit_pdf", "{\"file_path\":" + jsonString("  " + path + "\n") + R"(,"url":" "})");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ("queued", (*job)["status"]);
  EXPECT_EQ("report.pdf", (*job)["original_filename"]);
  nlohmann::json requests = sandbox.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0]["method"]);
  EXPECT_EQ("/api/v1/jobs", requests[0]["target"]);
  EXPECT_NE(std::string::npos, requests[0]["body"].get<std::string>().find(tinyPDF()));
}

TEST_F(ToolCallTest, SubmitsOnlyFilesThatBeginAsPDFs) {
  struct Case {
    const char* name;
    std::string content;
    const char* refusal;  // nullptr when the file is sent
  };
  const Case cases[] = {
      {"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n",
       "file_path is not a PDF file"},
      {"late.pdf", std::string(1019, ' ') + tinyPDF(), nullptr},
      {"too-late.pdf", std::string(1020, ' ') + tinyPDF(), "file_path is not a PDF file"},
      {"empty.pdf", "",
       "PDF must be a regular file between 1 byte and 25 MB; the server also enforces 25 pages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.clearRequests();
    std::string path = dir.write(c.name, c.content);
    base::Result<base::Value> job = call("submit_pdf", "{\"file_path\":" + jsonString(path) + "}");
    if (c.refusal == nullptr) {
      ASSERT_TRUE(job) << job.error().message();
      EXPECT_EQ(1u, sandbox.requests().size());
    } else {
      ASSERT_FALSE(job);
      EXPECT_EQ(c.refusal, job.error().message());
      EXPECT_EQ(nlohmann::json::array(), sandbox.requests());
    }
  }
}

TEST_F(ToolCallTest, SubmitsATrimmedURL) {
  base::Result<base::Value> job =
      call("submit_pdf", R"({"file_path":"","url":" https://example.com/docs/scan.pdf "})");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ("queued", (*job)["status"]);
  EXPECT_EQ("scan.pdf", (*job)["original_filename"]);
  nlohmann::json requests = sandbox.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/api/v1/jobs", requests[0]["target"]);
  EXPECT_EQ(nlohmann::json({{"url", "https://example.com/docs/scan.pdf"}}),
            nlohmann::json::parse(requests[0]["body"].get<std::string>()));
}

TEST_F(ToolCallTest, ReadsAndRetriesAJob) {
  std::string jobID = submitted("fail.pdf");
  base::Result<base::Value> job = call("get_pdf_job", R"({"job_id":")" + jobID + R"("})");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(jobID, (*job)["job_id"]);
  EXPECT_EQ("failed", (*job)["status"]);
  EXPECT_EQ(true, (*job)["retry_available"]);

  base::Result<base::Value> retried = call("retry_pdf_job", R"({"job_id":")" + jobID + R"("})");
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(jobID, (*retried)["job_id"]);
  EXPECT_EQ("queued", (*retried)["status"]);
  nlohmann::json requests = sandbox.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ("POST", requests.back()["method"]);
  EXPECT_EQ("/api/v1/jobs/" + jobID + "/retry", requests.back()["target"]);
}

TEST_F(ToolCallTest, DownloadsFinishedJobs) {
  struct Case {
    const char* upload;
    const char* status;
    bool creditReturned;
    const char* trailer;
  };
  const Case cases[] = {
      {"report.pdf", "completed", false, "\n% remediated by tagmend-sandbox\n"},
      {"review.pdf", "needs_human_review", true,
       "\n% review copy from tagmend-sandbox: needs human review\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upload);
    std::string jobID = submitted(c.upload);
    std::string output = dir.file(std::string("out-") + c.upload);
    base::Result<base::Value> record =
        call("download_pdf",
             R"({"job_id":")" + jobID + "\",\"output_path\":" + jsonString(output) + "}");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(base::sortedObject({{"credit_returned", c.creditReturned},
                                  {"job_id", jobID},
                                  {"output_path", output},
                                  {"status", c.status}}),
              *record);
    EXPECT_EQ(std::string(tinyPDF()) + c.trailer, testsupport::readFile(output));
  }
}

TEST_F(ToolCallTest, DownloadKeepsItsArgumentsAsSent) {
  std::string jobID = submitted("report.pdf");
  std::string output = dir.file(" kept .PDF");
  base::Result<base::Value> record = call(
      "download_pdf", R"({"job_id":")" + jobID + "\",\"output_path\":" + jsonString(output) + "}");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(output, (*record)["output_path"]);
  EXPECT_TRUE(std::filesystem::exists(output));
}

TEST_F(ToolCallTest, RefusesToDownloadAJobWithoutFinalArtifact) {
  for (const char* upload : {"stuck.pdf", "fail.pdf"}) {
    SCOPED_TRACE(upload);
    std::string jobID = submitted(upload);
    sandbox.clearRequests();
    std::string output = dir.file("never.pdf");
    base::Result<base::Value> record =
        call("download_pdf",
             R"({"job_id":")" + jobID + "\",\"output_path\":" + jsonString(output) + "}");
    ASSERT_FALSE(record);
    EXPECT_EQ("job has no terminal PDF artifact", record.error().message());
    nlohmann::json requests = sandbox.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/api/v1/jobs/" + jobID, requests[0]["target"]);
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST_F(ToolCallTest, PassesServiceErrorsOnUnchanged) {
  base::Result<base::Value> job = call("get_pdf_job", R"({"job_id":"job_0000000000000000"})");
  ASSERT_FALSE(job);
  EXPECT_EQ(R"(API HTTP 404: {"error":"job not found"})", job.error().message());
}

}  // namespace
