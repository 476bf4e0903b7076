#include <gtest/gtest.h>

#include "workflow/batch.h"
#include "workflow/fix.h"

namespace {

TEST(OutputName, ReplacesOnlyTheLastExtension) {
  struct Case {
    const char* input;
    const char* status;
    const char* want;
  };
  // Only a dot in the last path component starts an extension, and both slashes and a drive colon
  // end a component: a.b/report keeps its folder's dot. The status is matched exactly, so
  // Needs_Human_Review gets _fixed.
  const Case cases[] = {
      {"report.pdf", "completed", "report_fixed.pdf"},
      {"Scans/Intake.PDF", "needs_human_review", "Scans/Intake_needs-review.pdf"},
      {"C:\\Docs\\annual.final.pdf", "completed", "C:\\Docs\\annual.final_fixed.pdf"},
      {"C:\\old.docs\\readme", "completed", "C:\\old.docs\\readme_fixed.pdf"},
      {"a.b/report", "completed", "a.b/report_fixed.pdf"},
      {"notes", "completed", "notes_fixed.pdf"},
      {"notes.", "completed", "notes_fixed.pdf"},
      {".pdf", "completed", "_fixed.pdf"},
      {"in/.pdf", "needs_human_review", "in/_needs-review.pdf"},
      {"scan.tiff", "completed", "scan_fixed.pdf"},
      {"report.pdf", "Needs_Human_Review", "report_fixed.pdf"},
      {"report.pdf", "failed", "report_fixed.pdf"},
      {"C:report.pdf", "completed", "C:report_fixed.pdf"},
      {"C:notes", "completed", "C:notes_fixed.pdf"},
      {"\\\\.\\Z:\\dir\\in.pdf", "completed", "\\\\.\\Z:\\dir\\in_fixed.pdf"},
      {"\\\\?\\Z:\\dir\\in", "needs_human_review", "\\\\?\\Z:\\dir\\in_needs-review.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    service::JobResponse job;
    job.Status = c.status;
    EXPECT_EQ(c.want, workflow::outputName(c.input, job));
  }
}

}  // namespace
