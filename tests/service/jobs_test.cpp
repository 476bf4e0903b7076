/*
 * Checks how a job ID becomes a request path and how job and usage replies turn into values or
 * errors. The path tests call the function directly, and the ID check runs on an offline platform
 * that records requests. The remaining tests talk to the sandbox: each queues its reply before the
 * call, then looks at the result and, where the request itself matters, at what the sandbox
 * received.
 */
#include "service/jobs.h"

#include <gtest/gtest.h>

#include "service/online_fixture.h"
#include "support/fakes.h"

namespace {

// An ID is raw text, not text already escaped, so "50%" becomes "50%25". Bytes outside ASCII are
// escaped one by one with upper-case hex digits, and an ID made of dots is refused only when it is
// exactly "." or "..". The longest ID accepted has 128 characters.
TEST(JobPath, EscapesTheIDAsOnePathSegment) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"job_123", "/jobs/job_123"}, {"a b", "/jobs/a%20b"},
      {"50%", "/jobs/50%25"},       {"a:b@c+d", "/jobs/a:b@c+d"},
      {"-._~$&=", "/jobs/-._~$&="}, {"x;y,z\"", "/jobs/x%3By%2Cz%22"},
      {"\xc3\xa9", "/jobs/%C3%A9"}, {std::string(128, 'j'), "/jobs/" + std::string(128, 'j')},
      {"...", "/jobs/..."},         {".a", "/jobs/.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    base::Result<std::string> path = service::jobPath(c.id);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(c.want, *path);
  }
}

TEST(JobPath, RefusesEmptyLongAndForbiddenIDs) {
  // "." and ".." would be dot segments: "/jobs/.." is the service's root.
  const std::string cases[] = {
      "", std::string(129, 'j'), "a/b", "a\\b", "a?b", "a#b", "a\rb", "a\nb", ".", ".."};
  for (const std::string& id : cases) {
    SCOPED_TRACE(id);
    base::Result<std::string> path = service::jobPath(id);
    ASSERT_FALSE(path);
    EXPECT_EQ("invalid job ID", path.error().message());
  }
}

TEST(GetJobStatus, ChecksTheIDBeforeAnyRequest) {
  testsupport::OfflinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  base::Config config;
  config.APIKey = "k";
  base::Result<service::JobResponse> job = service::getJobStatus(ctx, config, "a/b");
  ASSERT_FALSE(job);
  EXPECT_EQ("invalid job ID", job.error().message());
  EXPECT_TRUE(p.http.sent().empty());
  // A valid ID fails here too, as no reply is queued, but only after one request was recorded.
  // That shows the empty list above is the work of the ID check.
  job = service::getJobStatus(ctx, config, "J1");
  ASSERT_FALSE(job);
  EXPECT_EQ(1u, p.http.sent().size());
}

using JobsOnlineTest = servicetest::OnlineTest;

TEST_F(JobsOnlineTest, ReadsAJobByItsEscapedPath) {
  const std::string id = "a b%:@+" + std::string(121, 'j');
  ASSERT_EQ(128u, id.size());
  // The script names the plain path, while the target checked below is the escaped one. The
  // unknown member "Extra" must not make decoding fail.
  reply("GET", "/jobs/" + id, 200,
        R"({"job_id":")" + id + R"(","status":"ocr_running","pages":3,"Extra":1})");
  base::Result<service::JobResponse> job = service::getJobStatus(ctx(), config, id);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ("ocr_running", job->Status);
  EXPECT_EQ(3, job->Pages);
  EXPECT_FALSE(job->RetryAvailable);
  nlohmann::json sent = sandbox.requests();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("/api/v1/jobs/a%20b%25:@+" + std::string(121, 'j'), sent[0]["target"]);
  EXPECT_EQ("Bearer " + sandbox.apiKey(), sent[0]["headers"].value("authorization", ""));
}

TEST_F(JobsOnlineTest, RefusesAReplyForAnotherJobOrWithoutStatus) {
  // IDs compare with case, so "j1" does not answer for "J1". A missing ID, a missing status and an
  // empty status all give the same error.
  const char* bodies[] = {R"({"job_id":"j1","status":"completed"})", R"({"job_id":"J1"})",
                          R"({"job_id":"J1","status":""})", R"({"status":"completed"})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    reply("GET", "/jobs/J1", 200, body);
    base::Result<service::JobResponse> job = service::getJobStatus(ctx(), config, "J1");
    ASSERT_FALSE(job);
    EXPECT_EQ("API returned an invalid job status", job.error().message());
  }
}

TEST_F(JobsOnlineTest, ReportsTheStatusAndBodyOfARefusal) {
  reply("GET", "/jobs/J1", 404, R"({"error":"unknown job for )" + config.APIKey + R"("})");
  base::Result<service::JobResponse> job = service::getJobStatus(ctx(), config, "J1");
  ASSERT_FALSE(job);
  EXPECT_EQ(R"(API HTTP 404: {"error":"unknown job for [REDACTED]"})", job.error().message());
}

TEST_F(JobsOnlineTest, ReadsUsageWithExtraMembersAndNullTermEnd) {
  reply("GET", "/usage", 200,
        R"({"pricing_model":"prepaid","annual_remaining":0,"purchased_remaining":7,)"
        R"("available_documents":7,"annual_term_end":null,)"
        R"("standard_document":{"max_pages":25,"max_bytes":26214400},)"
        R"("automatic_overage_charges":false,"region":"eu"})");
  base::Result<service::UsageResponse> usage = service::getUsage(ctx(), config);
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(7, usage->AvailableDocuments);
  // A null date leaves the field empty instead of failing the decode.
  EXPECT_FALSE(usage->AnnualTermEnd);
  EXPECT_EQ(25, usage->Standard.MaxPages);
  EXPECT_EQ("/api/v1/usage", sandbox.requests().at(0)["target"]);
}

TEST_F(JobsOnlineTest, WrapsInvalidJSONReplies) {
  for (const char* body : {"", R"({"job_id":"J1","status":"x"} {})", "<html>"}) {
    SCOPED_TRACE(body);
    reply("GET", "/jobs/J1", 200, body);
    base::Result<service::JobResponse> job = service::getJobStatus(ctx(), config, "J1");
    ASSERT_FALSE(job);
    // With position 0, rfind can match only at the start, so this is a prefix test that leaves the
    // decoder's own wording open.
    EXPECT_EQ(0u, job.error().message().rfind("invalid API JSON response: ", 0))
        << job.error().message();
  }
}

}  // namespace
