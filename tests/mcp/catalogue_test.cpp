#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(PdfTools, WritesTheFiveEntriesInCatalogueOrder) {
  const char* want[] = {
      R"({"name":"submit_pdf","title":"Submit PDF for remediation","description":"Submit one PDF, reserving one organization document credit. Returns a durable job immediately; choose file_path OR url.","inputSchema":{"additionalProperties":false,"properties":{"file_path":{"description":"Absolute local PDF path, up to 25 MB and 25 pages","type":"string"},"url":{"description":"Public HTTP(S) PDF URL; use instead of file_path","type":"string"}},"required":[],"type":"object"},"annotations":{"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false}})",
      R"({"name":"get_pdf_job","title":"Get PDF job","description":"Get PDF processing/review status, validation evidence, credit settlement and retry availability.","inputSchema":{"additionalProperties":false,"properties":{"job_id":{"description":"Job ID returned by submit_pdf","type":"string"}},"required":["job_id"],"type":"object"},"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":true,"readOnlyHint":true}})",
      R"({"name":"retry_pdf_job","title":"Retry PDF job","description":"Explicitly retry eligible failed/review work from its frozen input, reserving one returned organization credit.","inputSchema":{"additionalProperties":false,"properties":{"job_id":{"description":"Eligible failed/review job ID","type":"string"}},"required":["job_id"],"type":"object"},"annotations":{"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false}})",
      R"({"name":"get_pdf_usage","title":"Get PDF usage","description":"Read annual and purchased organization document balances and standard document limits.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":true,"readOnlyHint":true}})",
      R"({"name":"download_pdf","title":"Download PDF","description":"Download an accepted PDF or a clearly labeled review artifact to an explicit local output path. Refuses to overwrite files.","inputSchema":{"additionalProperties":false,"properties":{"job_id":{"description":"Completed or needs_human_review job ID","type":"string"},"output_path":{"description":"Absolute path for a new local PDF file","type":"string"}},"required":["job_id","output_path"],"type":"object"},"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false}})",
  };
  std::vector<mcp::McpTool> tools = mcp::pdfTools();
  ASSERT_EQ(std::size(want), tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(tools[i].Name);
    base::Result<std::string> line = base::encodeJSON(mcp::toValue(tools[i]));
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(want[i], *line);
  }
}

// Assistant back ends refuse a whole session over a tool whose schema composes or constrains
// at its top; only these members may stand there.
TEST(PdfTools, SchemasHoldOnlyTheMembersEveryAssistantAccepts) {
  const std::set<std::string> allowed = {"type", "properties", "required", "additionalProperties"};
  for (const mcp::McpTool& tool : mcp::pdfTools()) {
    SCOPED_TRACE(tool.Name);
    ASSERT_TRUE(tool.InputSchema.is_object());
    for (const auto& [key, value] : tool.InputSchema.items()) {
      EXPECT_EQ(1u, allowed.count(key)) << key;
    }
    EXPECT_EQ("object", tool.InputSchema["type"]);
    EXPECT_EQ(false, tool.InputSchema["additionalProperties"]);
    EXPECT_TRUE(tool.InputSchema["required"].is_array());
  }
}

}  // namespace
