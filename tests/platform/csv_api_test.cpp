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

// The records of a CSV text by libcsv's strict reader; nothing when it refuses the text.
struct CsvRecords {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
};

std::optional<std::vector<std::vector<std::string>>> readCSV(const std::string& text) {
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) return std::nullopt;
  CsvRecords records;
  auto onField = [](void* field, std::size_t size, void* data) {
    static_cast<CsvRecords*>(data)->row.emplace_back(
        field == nullptr ? "" : std::string(static_cast<const char*>(field), size));
  };
  auto onRecordEnd = [](int, void* data) {
    CsvRecords* r = static_cast<CsvRecords*>(data);
    r->rows.push_back(std::move(r->row));
    r->row.clear();
  };
  bool read =
      csv_parse(&parser, text.data(), text.size(), onField, onRecordEnd, &records) == text.size() &&
      csv_fini(&parser, onField, onRecordEnd, &records) == 0;
  csv_free(&parser);
  if (!read) return std::nullopt;
  return records.rows;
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

  std::optional<std::vector<std::vector<std::string>>> rows = readCSV(written + written);
  ASSERT_TRUE(rows);
  EXPECT_EQ((std::vector<std::vector<std::string>>{fields, fields}), *rows);
}

}  // namespace
