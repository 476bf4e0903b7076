#pragma once

#include <functional>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/streams.h"
#include "report/report.h"

// The three forms of `tagmend report`, each written to standard output as its rows come.
namespace cli {

// The forms a report is written in.
enum class ReportFormat { kJSON, kCSV, kHTML };

// The form a --format value names ("json", "csv", "html"; empty: JSON). Fails with "unknown
// report format %q; use json, csv or html".
base::Result<ReportFormat> reportFormat(const std::string& name);

// One row as the JSON form and the CSV form name its members: "folder", "file", "state",
// "output", "job_id", "reason", "pages", "checks_passed", "checks_failed", "standard",
// "credits_spent", "credits_returned", "when".
base::Value rowRecord(const report::Row& row);

// Writes the report of `dir` in that form, as of `when` (UTC, as the ledger writes times): the
// rows in the order of the files, and the counts of the whole and of each folder. JSON: one
// document of "dir", "files" (rowRecord), "folders" and "totals", the rows written as they
// come. CSV: a byte order mark, the header of rowRecord's names, one record per file as it
// comes; every field quoted, CR LF line ends, text that a spreadsheet would calculate (it
// begins with =, +, -, @, a tab or a carriage return) with a leading apostrophe. HTML: one page
// that refers to nothing outside it, the totals first, then a bar per folder, then the files
// that need a person with their reasons, outside text shown as forTerminal shows it. Fails
// with the report's, the library's or the stream's error; with libcsv or libxml2 missing,
// before anything is written.
base::Error writeReport(
    platform::Writer& out, const base::Config& config, ReportFormat format, const std::string& dir,
    const std::string& when,
    const std::function<base::Error(const std::function<bool(const report::Row&)>& each)>& rows);

}  // namespace cli
