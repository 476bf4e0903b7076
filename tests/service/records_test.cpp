/*
 * Checks how JSON bodies become job and usage records, and how those records are written back as
 * JSON. A decoding test hands a body to decodeRecord, whose returned error counts as true on
 * failure, then looks at the fields, at the error text, or at the string that toValue and
 * encodeJSON make of the record. The encoded forms are compared as whole strings, so member order,
 * omitted members and escapes are all fixed here. The last test covers the check for final
 * statuses, which involves no JSON.
 */
#include "service/records.h"

#include <gtest/gtest.h>

namespace {

using service::JobResponse;
using service::UsageResponse;

// A failed encoding comes back as its message in angle brackets, so a comparison fails with the
// reason in view instead of dereferencing an absent result.
std::string encoded(const base::Value& v) {
  base::Result<std::string> text = base::encodeJSON(v);
  return text ? *text : "<" + text.error().message() + ">";
}

TEST(DecodeRecord, FillsEveryJobField) {
  JobResponse job;
  ASSERT_FALSE(service::decodeRecord(R"({
    "job_id": "J1", "status": "completed", "original_filename": "a.pdf", "pages": 12,
    "error": "e", "status_url": "/s", "download_url": "/d", "retry_url": "/r",
    "retry_available": true, "artifact_kind": "pdf",
    "verification": {"b": 1, "a": [true, null]}, "cost": 1.5, "processing": "text"})",
                                     job));
  EXPECT_EQ("J1", job.JobID);
  EXPECT_EQ("completed", job.Status);
  EXPECT_EQ("a.pdf", job.OriginalFilename);
  EXPECT_EQ(12, job.Pages);
  EXPECT_EQ("e", job.Error);
  EXPECT_EQ("/s", job.StatusURL);
  EXPECT_EQ("/d", job.DownloadURL);
  EXPECT_EQ("/r", job.RetryURL);
  EXPECT_TRUE(job.RetryAvailable);
  EXPECT_EQ("pdf", job.ArtifactKind);
  // These members are optional values and are dereferenced below, so the test has to stop here if
  // one is absent.
  ASSERT_TRUE(job.Verification && job.Cost && job.Processing);
  // Members that are kept as raw JSON retain the order of the body: "b" stays before "a".
  EXPECT_EQ(R"({"b":1,"a":[true,null]})", encoded(*job.Verification));
  EXPECT_EQ("1.5", encoded(*job.Cost));
  EXPECT_EQ(R"("text")", encoded(*job.Processing));
}

TEST(DecodeRecord, MatchesMembersExactlyThenWithoutCase) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Position decides, not spelling: an exact match gets no precedence over a later one in other
  // case. Only case may differ, so "jobid" without the underscore matches nothing and the field
  // stays empty.
  const Case cases[] = {
      {R"({"JOB_ID":"a"})", "a"},
      {R"({"Job_Id":"a","job_id":"b"})", "b"},
      {R"({"job_id":"b","JOB_ID":"a"})", "a"},  // the later member counts
      {R"({"job_id":"a","job_id":"b"})", "b"},
      {R"({"job_id":"x","JOB_ID":"y","job_id":"z"})", "z"},
      {R"({"jobid":"a"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    JobResponse job;
    ASSERT_FALSE(service::decodeRecord(c.body, job));
    EXPECT_EQ(c.want, job.JobID);
  }
}

TEST(DecodeRecord, SkipsUnknownMembersAndKeepsNullOfRawMembers) {
  JobResponse job;
  ASSERT_FALSE(service::decodeRecord(
      R"({"extra":{"deep":[1,2,{"x":null}]},"job_id":"J","status":null,"pages":null,)"
      R"("retry_available":null,"cost":null})",
      job));
  EXPECT_EQ("J", job.JobID);
  EXPECT_EQ("", job.Status);
  EXPECT_EQ(0, job.Pages);
  EXPECT_FALSE(job.RetryAvailable);
  // An absent raw member and a null one stay distinct: "verification" was not in the body and has
  // no value, while "cost" holds a JSON null and is written out again as null. For plain fields a
  // null leaves the empty value.
  EXPECT_FALSE(job.Verification);
  ASSERT_TRUE(job.Cost);
  EXPECT_TRUE(job.Cost->is_null());
  EXPECT_EQ(R"({"job_id":"J","status":"","retry_available":false,"cost":null})",
            encoded(service::toValue(job)));
}

TEST(DecodeRecord, RefusesBodiesThatAreNotOneFittingValue) {
  // The groups are: no value at all, more than one value or trailing text, an unclosed object, a
  // top-level value that is no object, and members of the wrong type. An integer must be written
  // as one: 1e2 is refused although it equals 100, and 9223372036854775808 is one above INT64_MAX.
  const char* cases[] = {
      "",
      "   ",
      R"({"job_id":"a"}{"job_id":"b"})",
      R"({"job_id":"a"} x)",
      R"({"job_id":"a")",
      R"([{"job_id":"a"}])",
      R"("job")",
      R"({"job_id":5})",
      R"({"status":true})",
      R"({"pages":1.5})",
      R"({"pages":"3"})",
      R"({"pages":1e2})",
      R"({"pages":9223372036854775808})",
      R"({"retry_available":"true"})",
      R"({"retry_available":1})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    JobResponse job;
    EXPECT_TRUE(service::decodeRecord(body, job));
  }
}

TEST(DecodeRecord, AcceptsIntegerLimitsAndWhiteSpace) {
  JobResponse job;
  // White space is accepted on both sides of the value, unlike the trailing "x" that is refused
  // above.
  ASSERT_FALSE(service::decodeRecord(" \n{\"pages\":-9223372036854775808}\r\n\t", job));
  EXPECT_EQ(INT64_MIN, job.Pages);
  ASSERT_FALSE(service::decodeRecord(R"({"pages":9223372036854775807})", job));
  EXPECT_EQ(INT64_MAX, job.Pages);
}

TEST(DecodeRecord, RefusesDeepNestingWithoutRecursing) {
  // The brackets are balanced, so depth is the only thing wrong with this body. A decoder that
  // recursed once per level could exhaust the stack here rather than return an error.
  std::string body =
      R"({"verification":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  JobResponse job;
  base::Error err = service::decodeRecord(body, job);
  ASSERT_TRUE(err);
  EXPECT_EQ("JSON nested too deeply", err.message());
}

TEST(DecodeRecord, NamesTheMemberOfAWrongType) {
  JobResponse job;
  base::Error err = service::decodeRecord(R"({"job_id":"J","Pages":"12"})", job);
  ASSERT_TRUE(err);
  // The message uses the record's own spelling "pages", although the body wrote "Pages".
  EXPECT_EQ(R"(cannot decode string into "pages" of type integer)", err.message());
}

TEST(ToValue, LeavesOutEmptyJobFieldsInDeclarationOrder) {
  JobResponse job;
  job.JobID = "J";
  job.Status = "processing";
  // Job id, status and the retry flag are written even when empty or false; the other fields
  // appear only once they hold something.
  EXPECT_EQ(R"({"job_id":"J","status":"processing","retry_available":false})",
            encoded(service::toValue(job)));

  // The fields are set in a different order from the one expected below, which shows that the
  // order of assignment has no effect on the output.
  job.Processing = base::Value::parse(R"({"z":1,"a":2})");
  job.Pages = 3;
  job.ArtifactKind = "k";
  job.Error = "<e>";
  EXPECT_EQ(R"({"job_id":"J","status":"processing","pages":3,"error":"\u003ce\u003e",)"
            R"("retry_available":false,"artifact_kind":"k","processing":{"z":1,"a":2}})",
            encoded(service::toValue(job)));
}

TEST(DecodeRecord, ReadsUsageWithItsNestedRecord) {
  UsageResponse usage;
  ASSERT_FALSE(service::decodeRecord(
      R"({"pricing_model":"annual","annual_remaining":10,"purchased_remaining":-2,)"
      R"("available_documents":8,"annual_term_end":"2027-01-01",)"
      R"("standard_document":{"MAX_PAGES":25,"max_bytes":26214400,"other":1},)"
      R"("automatic_overage_charges":true,"extra":[1]})",
      usage));
  // "MAX_PAGES" comes back in the record's spelling, and the unknown members "other" and "extra"
  // are gone.
  EXPECT_EQ(R"({"pricing_model":"annual","annual_remaining":10,"purchased_remaining":-2,)"
            R"("available_documents":8,"annual_term_end":"2027-01-01",)"
            R"("standard_document":{"max_pages":25,"max_bytes":26214400},)"
            R"("automatic_overage_charges":true})",
            encoded(service::toValue(usage)));

  // The nested record is read by the same rules: the later of a repeated member counts.
  ASSERT_FALSE(service::decodeRecord(
      R"({"standard_document":{"max_pages":2,"MAX_PAGES":3,"max_bytes":1,"max_bytes":4}})", usage));
  EXPECT_EQ(3, usage.Standard.MaxPages);
  EXPECT_EQ(4, usage.Standard.MaxBytes);
  // The same record still holds 3 pages from the decoding before, so the 0 shows that a null does
  // not leave the old value in place.
  ASSERT_FALSE(service::decodeRecord(R"({"standard_document":null})", usage));
  EXPECT_EQ(0, usage.Standard.MaxPages);

  // The error names the innermost member, without the path through "standard_document".
  base::Error err = service::decodeRecord(R"({"standard_document":{"max_pages":2.5}})", usage);
  ASSERT_TRUE(err);
  EXPECT_EQ(R"(cannot decode number into "max_pages" of type integer)", err.message());
  err = service::decodeRecord(R"({"standard_document":[]})", usage);
  ASSERT_TRUE(err);
  EXPECT_EQ(R"(cannot decode array into "standard_document" of type object)", err.message());
}

TEST(DecodeRecord, UsageWithoutTermEndEncodesNull) {
  // A null and a missing term end give the same output. Unlike a job, a usage record is written
  // with its empty fields.
  for (const char* body : {R"({"annual_term_end":null})", "{}"}) {
    SCOPED_TRACE(body);
    UsageResponse usage;
    ASSERT_FALSE(service::decodeRecord(body, usage));
    EXPECT_EQ(R"({"pricing_model":"","annual_remaining":0,"purchased_remaining":0,)"
              R"("available_documents":0,"annual_term_end":null,)"
              R"("standard_document":{"max_pages":0,"max_bytes":0},)"
              R"("automatic_overage_charges":false})",
              encoded(service::toValue(usage)));
  }
}

TEST(IsTerminalStatus, KnowsTheThreeFinalStatusesByteForByte) {
  EXPECT_TRUE(service::isTerminalStatus("completed"));
  EXPECT_TRUE(service::isTerminalStatus("failed"));
  EXPECT_TRUE(service::isTerminalStatus("needs_human_review"));
  EXPECT_FALSE(service::isTerminalStatus("Completed"));
  EXPECT_FALSE(service::isTerminalStatus("processing"));
  EXPECT_FALSE(service::isTerminalStatus(""));
}

}  // namespace
