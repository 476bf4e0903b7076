/*
 * Parses CSV text strictly into rows of fields with libcsv, whose callbacks fill a shared record,
 * and gives nullopt for malformed text.
 */
#include "support/csv_reader.h"

#include <csv.h>

#include <utility>

namespace testsupport {
namespace {

struct CsvRecords {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
};

}  // namespace

std::optional<std::vector<std::vector<std::string>>> readCSV(const std::string& text) {
  csv_parser parser;
  // The second flag makes an unclosed quote at the end of the text an error too.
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
  // A last record without a line break is delivered only by csv_fini, so it needs the callbacks
  // too.
  bool read =
      csv_parse(&parser, text.data(), text.size(), onField, onRecordEnd, &records) == text.size() &&
      csv_fini(&parser, onField, onRecordEnd, &records) == 0;
  csv_free(&parser);
  if (!read) return std::nullopt;
  return records.rows;
}

}  // namespace testsupport
