/*
 * Checks the tool catalogue both as encoded text and as the list that pdfTools() returns. Rows
 * built inside a test pass through catalogueEntry, toValue and encodeJSON, and the JSON text that
 * comes out is compared character for character, so member order counts as much as content. The
 * shipped tools are read through pdfTools() and checked for names, hints, schema members and
 * icons. The tests share no state and can run in any order.
 */
#include "mcp/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/tools.h"

namespace {

// The encoding of a table row, shown on a row of the test's own.
TEST(CatalogueEntry, EncodesARowOfTheToolTable) {
  struct Case {
    mcp::Hints hints;
    const char* annotations;
  };
  // The spending and folder hints encode to the same annotations, so a host cannot tell the two
  // apart by them. The download hint is neither read-only nor destructive.
  const Case cases[] = {
      {mcp::Hints::kReadOnly,
       R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":true,"readOnlyHint":true})"},
      {mcp::Hints::kSpending,
       R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})"},
      {mcp::Hints::kDownload,
       R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})"},
      {mcp::Hints::kFolder,
       R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})"},
  };
  // Spliced into the expected text below, so this test fixes only where the icons stand in an
  // entry; the Icons test checks what they hold.
  const std::string icons = *base::encodeJSON(mcp::icons());
  for (const Case& c : cases) {
    // The arguments are out of name order on purpose. The properties come out sorted as alpha,
    // mid, zeta, while "required" keeps the row's order, zeta before mid, and leaves out alpha,
    // whose flag is false. The quotes in the description exercise escaping.
    const mcp::Tool row{"do_it",
                        "Do it",
                        "Does \"it\".",
                        {{"zeta", "Last by name.", true},
                         {"alpha", "First by name.", false},
                         {"mid", "Required too.", true}},
                        c.hints,
                        nullptr};
    base::Result<std::string> line = base::encodeJSON(mcp::toValue(mcp::catalogueEntry(row)));
    ASSERT_TRUE(line) << line.error().message();
    // The entry's own members keep a fixed order that is not alphabetical, from name to icons,
    // while the objects nested in it are sorted by key.
    EXPECT_EQ(std::string(
                  R"({"name":"do_it","title":"Do it","description":"Does \"it\".","inputSchema":{)"
                  R"("additionalProperties":false,"properties":{)"
                  R"("alpha":{"description":"First by name.","type":"string"},)"
                  R"("mid":{"description":"Required too.","type":"string"},)"
                  R"("zeta":{"description":"Last by name.","type":"string"}},)"
                  R"("required":["zeta","mid"],"type":"object"},"annotations":)") +
                  c.annotations + R"(,"icons":)" + icons + "}",
              *line);
  }
}

// Hosts know the tools by these names, and ask before a call that spends.
TEST(PdfTools, AreTheEightToolsInCatalogueOrderAndOnlyThreeSpend) {
  std::vector<std::string> names, spending, readOnly;
  for (const mcp::McpTool& tool : mcp::pdfTools()) {
    names.push_back(tool.Name);
    EXPECT_FALSE(tool.Title.empty()) << tool.Name;
    EXPECT_FALSE(tool.Description.empty()) << tool.Name;
    // The two hints are collected independently, so a tool may land in neither list: download_pdf
    // does, which is why three spending and four read-only tools make seven of the eight.
    if (tool.Annotations["destructiveHint"] == true) spending.push_back(tool.Name);
    if (tool.Annotations["readOnlyHint"] == true) readOnly.push_back(tool.Name);
  }
  EXPECT_EQ(std::vector<std::string>({"submit_pdf", "get_pdf_job", "retry_pdf_job", "get_pdf_usage",
                                      "download_pdf", "wait_for_pdf_job", "plan_pdf_folder",
                                      "fix_pdf_folder"}),
            names);
  EXPECT_EQ(std::vector<std::string>({"submit_pdf", "retry_pdf_job", "fix_pdf_folder"}), spending);
  EXPECT_EQ(std::vector<std::string>(
                {"get_pdf_job", "get_pdf_usage", "wait_for_pdf_job", "plan_pdf_folder"}),
            readOnly);
}

// A whole-number argument is an integer property with its bounds, a flag a boolean one, in
// the written form.
TEST(CatalogueEntry, EncodesAWholeNumberArgumentWithItsBoundsAndAFlag) {
  // The bounds 1 and 50 make "seconds" an integer. "deep" has to pass 0 and 0 to reach its flag,
  // and those zeros must not show up as a minimum or maximum.
  const mcp::Tool row{"wait",
                      "Wait",
                      "Waits.",
                      {{"id", "Which.", true},
                       {"seconds", "How long.", false, 1, 50},
                       {"deep", "All of it.", false, 0, 0, true}},
                      mcp::Hints::kReadOnly,
                      nullptr};
  base::Result<std::string> line = base::encodeJSON(mcp::toValue(mcp::catalogueEntry(row)));
  ASSERT_TRUE(line) << line.error().message();
  // A search is enough here, as the rest of an entry is compared in full by the first test.
  EXPECT_NE(
      std::string::npos,
      line->find(
          R"("inputSchema":{"additionalProperties":false,"properties":{)"
          R"("deep":{"description":"All of it.","type":"boolean"},)"
          R"("id":{"description":"Which.","type":"string"},)"
          R"("seconds":{"description":"How long.","maximum":50,"minimum":1,"type":"integer"}},)"
          R"("required":["id"],"type":"object"})"))
      << *line;
}

// Assistant back ends refuse a whole session over a tool whose schema composes or constrains
// at its top; only these members may stand there.
TEST(PdfTools, SchemasHoldOnlyTheMembersEveryAssistantAccepts) {
  const std::set<std::string> allowed = {"type", "properties", "required", "additionalProperties"};
  for (const mcp::McpTool& tool : mcp::pdfTools()) {
    SCOPED_TRACE(tool.Name);
    // Stops the test here if the schema is no object, since the lookups by key below depend on it.
    ASSERT_TRUE(tool.InputSchema.is_object());
    for (const auto& [key, value] : tool.InputSchema.items()) {
      EXPECT_EQ(1u, allowed.count(key)) << key;
    }
    EXPECT_EQ("object", tool.InputSchema["type"]);
    EXPECT_EQ(false, tool.InputSchema["additionalProperties"]);
    EXPECT_TRUE(tool.InputSchema["required"].is_array());
  }
}

// The icon is the bundle's picture as an SVG, in a data URI that hosts take for any size.
TEST(Icons, AreOneScalableSVGAsData) {
  base::Value icons = mcp::icons();
  ASSERT_EQ(1u, icons.size());
  EXPECT_EQ("image/svg+xml", icons[0]["mimeType"]);
  EXPECT_EQ(base::Value::array({"any"}), icons[0]["sizes"]);
  const std::string src = icons[0]["src"].get<std::string>();
  const std::string prefix = "data:image/svg+xml;base64,";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // must stop the test on failure, because the checks below count from the prefix's end.
  ASSERT_EQ(0u, src.rfind(prefix, 0)) << src;
  // "<svg xmlns=" in Base64, and nothing but Base64's own characters after it.
  EXPECT_EQ(0u, src.compare(prefix.size(), 16, "PHN2ZyB4bWxucz0i")) << src;
  // The search starts past the prefix, whose colon, semicolon and comma are not Base64 characters.
  EXPECT_EQ(
      std::string::npos,
      src.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
                            prefix.size()));
  // Base64 turns each 3 bytes into 4 characters and pads the last group, so 4 bytes give 8
  // characters; any other remainder means a truncated picture.
  EXPECT_EQ(0u, (src.size() - prefix.size()) % 4);
  for (const mcp::McpTool& tool : mcp::pdfTools()) EXPECT_EQ(icons, tool.Icons) << tool.Name;
}

}  // namespace
