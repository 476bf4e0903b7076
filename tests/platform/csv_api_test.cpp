// CSV fields written through libcsv's entry point, as the program loads or links it, and read
// back with libcsv's own reader.
#include "platform/csv_api.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/csv_reader.h"

namespace {

// The field as csv_write writes it: measured first, then written into a buffer of that size.
std::string csvField(const platform::CsvAPI& csv, std::string_view text) {
  std::string out(csv.write(nullptr, 0, text.data(), text.size()), '\0');
  EXPECT_EQ(out.size(), csv.write(out.data(), out.size(), text.data(), text.size()));
  return out;
}

// One record: the fields joined with commas and ended with CR LF.
std::string csvRecord(const platform::CsvAPI& csv, const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& field : fields) {
    if (!out.empty()) out += ',';
    out += csvField(csv, field);
  }
  return out + "\r\n";
}

TEST(CsvAPI, IsLoadedOnceAndQuotesEveryField) {
  base::Result<const platform::CsvAPI*> csv = platform::csvAPI();
  ASSERT_TRUE(csv) << csv.error().message();
  base::Result<const platform::CsvAPI*> again = platform::csvAPI();
  ASSERT_TRUE(again);
  EXPECT_EQ(*csv, *again);

  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"report.pdf", R"("report.pdf")"},
      {"", R"("")"},
      {"Smith, Jane", R"("Smith, Jane")"},
      {R"(the "final" draft)", R"("the ""final"" draft")"},
      {"\"", R"("""")"},
      {"line one\nline two\r\nline three", "\"line one\nline two\r\nline three\""},
      {"  padded  ", R"("  padded  ")"},
      {"Aufträge – Grüße ü.pdf", "\"Aufträge – Grüße ü.pdf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, csvField(**csv, c.text));
  }
}

// A record of awkward fields is written in the RFC 4180 form and reads back field for field.
TEST(CsvAPI, ARecordReadsBackFieldForField) {
  base::Result<const platform::CsvAPI*> csv = platform::csvAPI();
  ASSERT_TRUE(csv) << csv.error().message();
  const std::vector<std::string> fields = {"Berichte/Aufträge – Grüße ü.pdf",
                                           "a,b,,c",
                                           R"(say "hi", then "bye")",
                                           "first line\r\nsecond line\nthird",
                                           "",
                                           " spaced ",
                                           "needs_human_review"};
  const std::string written = csvRecord(**csv, fields);
  EXPECT_EQ(
      "\"Berichte/Aufträge – Grüße ü.pdf\",\"a,b,,c\",\"say \"\"hi\"\", then \"\"bye\"\"\","
      "\"first line\r\nsecond line\nthird\",\"\",\" spaced \",\"needs_human_review\"\r\n",
      written);

  std::optional<std::vector<std::vector<std::string>>> rows =
      testsupport::readCSV(written + written);
  ASSERT_TRUE(rows);
  EXPECT_EQ((std::vector<std::vector<std::string>>{fields, fields}), *rows);
}

}  // namespace
