#include "cli/report_output.h"

#include <map>
#include <optional>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "cli/terminal.h"
#include "platform/csv_api.h"
#include "platform/xml_api.h"

namespace cli {
namespace {

using base::Error;
using base::Value;

// The text with every line after the first indented by `spaces` blanks more.
std::string indented(const std::string& text, std::size_t spaces) {
  std::string out;
  const std::string pad(spaces, ' ');
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

Value countsRecord(const report::Counts& counts) {
  using report::State;
  return base::sortedObject({
      {"files", counts.files},
      {"fixed", counts.of(State::kFixed)},
      {"needs_review", counts.of(State::kNeedsReview)},
      {"failed", counts.of(State::kFailed)},
      {"refused", counts.of(State::kRefused)},
      {"stale", counts.of(State::kStale)},
      {"held", counts.of(State::kHeld)},
      {"not_sent", counts.of(State::kNotSent)},
      {"foreign_output", counts.of(State::kForeign)},
      {"in_progress", counts.of(State::kInProgress)},
      {"needs_person", counts.needingPerson()},
      {"credits_spent", counts.creditsSpent},
      {"credits_returned", counts.creditsReturned},
  });
}

// The JSON form: one document whose files are written as they come.
class JSONReport {
 public:
  JSONReport(platform::Writer& out, const base::Config& config) : out_(out), config_(config) {}

  // The document's head is written with its first row, or at its end: a report that fails
  // before its first row writes nothing.
  Error row(const std::string& dir, const report::Row& row) {
    base::Result<std::string> text =
        base::encodeJSON(base::redactedValue(config_, rowRecord(row)), /*indent=*/true);
    if (!text) return text.error();
    std::string piece;
    if (rows_++ == 0) {
      if (Error err = head(dir, piece)) return err;
      piece += "\n    ";
    } else {
      piece = ",\n    ";
    }
    return out_.write(piece + indented(*text, 4));
  }
  Error end(const std::string& dir, const std::map<std::string, report::Counts>& folders,
            const report::Counts& totals) {
    Value list = Value::array();
    for (const auto& [folder, counts] : folders) {
      std::vector<std::pair<std::string, Value>> members = {{"folder", folder}};
      Value record = countsRecord(counts);
      for (auto it = record.begin(); it != record.end(); ++it) {
        members.emplace_back(it.key(), it.value());
      }
      list.push_back(base::sortedObject(std::move(members)));
    }
    base::Result<std::string> folderText = base::encodeJSON(list, /*indent=*/true);
    if (!folderText) return folderText.error();
    base::Result<std::string> totalText = base::encodeJSON(countsRecord(totals), /*indent=*/true);
    if (!totalText) return totalText.error();
    std::string tail;
    if (rows_ == 0) {
      if (Error err = head(dir, tail)) return err;
      tail += "]";
    } else {
      tail = "\n  ]";
    }
    tail += ",\n  \"folders\": " + indented(*folderText, 2) +
            ",\n  \"totals\": " + indented(*totalText, 2) + "\n}\n";
    return out_.write(tail);
  }

 private:
  static Error head(const std::string& dir, std::string& text) {
    base::Result<std::string> name = base::encodeJSON(Value(dir));
    if (!name) return name.error();
    text = "{\n  \"dir\": " + *name + ",\n  \"files\": [";
    return {};
  }

  platform::Writer& out_;
  const base::Config& config_;
  std::size_t rows_ = 0;
};

// The columns of the CSV form, in the order of its header.
constexpr const char* kColumns[] = {
    "folder", "file",          "state",         "output",   "job_id",        "reason",
    "pages",  "checks_passed", "checks_failed", "standard", "credits_spent", "credits_returned",
    "when"};

// The text as a spreadsheet takes it for data: valid UTF-8 (a byte outside it as U+FFFD, as
// the JSON form has it) that a spreadsheet reads as no formula. A field that begins with =,
// +, -, @, a tab or a carriage return is one that Excel and its like would calculate (and a
// file name is outside text), so it takes a leading apostrophe.
std::string spreadsheetText(std::string_view text) {
  std::string out;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    out += '\'';
  }
  out += base::validUTF8(text);
  return out;
}

// The CSV form (RFC 4180): a byte order mark, so that Excel reads UTF-8, a header, then one
// record per file as it comes, every field quoted, each record ended with CR LF.
class CSVReport {
 public:
  CSVReport(platform::Writer& out, const base::Config& config, const platform::CsvAPI& csv)
      : out_(out), config_(config), csv_(csv) {}

  Error head() {
    std::string line = "\xEF\xBB\xBF";
    for (const char* column : kColumns) field(line, column);
    return end(line);
  }
  Error row(const report::Row& row) {
    auto count = [](const std::optional<std::int64_t>& n) {
      return n ? std::to_string(*n) : std::string();
    };
    std::string line;
    for (const std::string& text :
         {spreadsheetText(row.folder), spreadsheetText(row.file),
          std::string(report::stateName(row.state)), spreadsheetText(row.output),
          spreadsheetText(row.jobID), spreadsheetText(row.reason), std::to_string(row.pages),
          count(row.checksPassed), count(row.checksFailed), spreadsheetText(row.standard),
          std::to_string(row.creditsSpent), std::to_string(row.creditsReturned), row.when}) {
      field(line, text);
    }
    return end(line);
  }

 private:
  void field(std::string& line, std::string_view text) {
    if (!line.empty() && line != "\xEF\xBB\xBF") line += ',';
    const std::size_t at = line.size();
    line.resize(at + csv_.write(nullptr, 0, text.data(), text.size()));
    (void)csv_.write(line.data() + at, line.size() - at, text.data(), text.size());
  }
  Error end(std::string& line) { return out_.write(base::redact(line, config_.APIKey) + "\r\n"); }

  platform::Writer& out_;
  const base::Config& config_;
  const platform::CsvAPI& csv_;
};

// The page's style: dark text on white (contrast above 15:1), tables with real borders, the
// bars drawn in print too; every meaning also in words.
constexpr const char* kStyle =
    "body{font-family:system-ui,\"Segoe UI\",Roboto,Arial,sans-serif;color:#1a1a1a;"
    "background:#fff;line-height:1.5;margin:2rem auto;max-width:72rem;padding:0 1rem}"
    "table{border-collapse:collapse;margin:.5rem 0 1.5rem}"
    "caption{text-align:left;font-weight:bold;padding:.25rem 0}"
    "th,td{border:1px solid #595959;padding:.25rem .5rem;text-align:left;vertical-align:top}"
    "thead th{background:#f2f2f2}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "td.path{overflow-wrap:anywhere}"
    ".bar{display:inline-block;width:10rem;height:.8rem;border:1px solid #1a1a1a;"
    "vertical-align:middle;margin-right:.5rem;background:#fff}"
    ".bar span{display:block;height:100%;background:#1d5e2f;"
    "-webkit-print-color-adjust:exact;print-color-adjust:exact}"
    "@media print{body{margin:0;max-width:none}thead{display:table-header-group}"
    "tr{break-inside:avoid}}";

// The HTML form: one page with no reference to anything outside it. The totals come first,
// then a bar per folder of how much of it is fixed, then the files that need a person with
// their reasons. The totals are known only at the end, so the rows of those files are kept,
// as HTML, until then.
class HTMLReport {
 public:
  HTMLReport(platform::Writer& out, const base::Config& config, const platform::XmlAPI& xml)
      : out_(out), config_(config), xml_(xml) {}

  Error row(const report::Row& row) {
    if (!report::needsPerson(row.state)) return {};
    std::string tr = "<tr><td class=\"path\">";
    if (Error err = text(tr, row.folder.empty() ? "." : row.folder)) return err;
    tr += "</td><td class=\"path\">";
    if (Error err = text(tr, row.file)) return err;
    tr += "</td><td>";
    if (Error err = text(tr, report::stateName(row.state))) return err;
    tr += "</td><td>";
    if (Error err = text(tr, row.reason)) return err;
    tr += "</td><td class=\"path\">";
    if (Error err = text(tr, row.output)) return err;
    tr += "</td><td>";
    if (Error err = text(tr, row.jobID)) return err;
    tr += "</td></tr>\n";
    needy_.push_back(base::redact(tr, config_.APIKey));
    return {};
  }

  Error end(const std::string& dir, const std::string& when,
            const std::map<std::string, report::Counts>& folders, const report::Counts& totals) {
    using report::State;
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Remediation report: ";
    if (Error err = text(page, dir)) return err;
    page += "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n";
    page += "<h1>Remediation report</h1>\n<p>The PDFs of <code>";
    if (Error err = text(page, dir)) return err;
    page += "</code> as they stood at " + when +
            " (UTC), from tagmend's ledger and the files themselves; written by tagmend " +
            base::kVersion + ".</p>\n";

    page += "<h2>Totals</h2>\n<table>\n<caption>Totals of all files</caption>\n<tbody>\n";
    auto total = [&](const char* name, std::int64_t n) {
      page += "<tr><th scope=\"row\">" + std::string(name) + "</th><td class=\"n\">" +
              std::to_string(n) + "</td></tr>\n";
    };
    total("Files", totals.files);
    total("Fixed", totals.of(State::kFixed));
    total("Needing a person", totals.needingPerson());
    total("Failed", totals.of(State::kFailed));
    total("Not sent yet", totals.of(State::kNotSent));
    total("Held back by a credit limit", totals.of(State::kHeld));
    total("In progress", totals.of(State::kInProgress));
    total("Credits spent", totals.creditsSpent);
    total("Credits returned", totals.creditsReturned);
    page += "</tbody>\n</table>\n";

    page +=
        "<h2>Progress by folder</h2>\n<table>\n<caption>How much of each folder is fixed "
        "(. is the folder itself)</caption>\n<thead><tr><th scope=\"col\">Folder</th>"
        "<th scope=\"col\">Files</th><th scope=\"col\">Fixed</th>"
        "<th scope=\"col\">Needing a person</th><th scope=\"col\">Done</th></tr></thead>\n"
        "<tbody>\n";
    for (const auto& [folder, counts] : folders) {
      // Whole percents, rounded down: a folder is shown as 100% done only when it is.
      const std::int64_t done =
          counts.files == 0 ? 0 : counts.of(State::kFixed) * 100 / counts.files;
      page += "<tr><th scope=\"row\" class=\"path\">";
      if (Error err = text(page, folder.empty() ? "." : folder)) return err;
      page += "</th><td class=\"n\">" + std::to_string(counts.files) + "</td><td class=\"n\">" +
              std::to_string(counts.of(State::kFixed)) + "</td><td class=\"n\">" +
              std::to_string(counts.needingPerson()) +
              "</td><td><span class=\"bar\" aria-hidden=\"true\"><span style=\"width:" +
              std::to_string(done) + "%\"></span></span>" + std::to_string(done) + "%</td></tr>\n";
    }
    page += "</tbody>\n</table>\n";

    page += "<h2>Files that need a person</h2>\n";
    if (needy_.empty()) {
      page += "<p>No file needs a person.</p>\n";
    } else {
      page += "<table>\n<caption>" + base::countOf(needy_.size(), "file") +
              " to review, with the reason</caption>\n<thead><tr>"
              "<th scope=\"col\">Folder</th><th scope=\"col\">File</th>"
              "<th scope=\"col\">State</th><th scope=\"col\">Reason</th>"
              "<th scope=\"col\">Output</th><th scope=\"col\">Job</th></tr></thead>\n<tbody>\n";
    }
    if (Error err = out_.write(base::redact(page, config_.APIKey))) return err;
    // Written in pieces: a long list is never held twice.
    std::string piece;
    for (std::string& row : needy_) {
      piece += row;
      std::string().swap(row);
      if (piece.size() >= 64 * 1024) {
        if (Error err = out_.write(piece)) return err;
        piece.clear();
      }
    }
    if (!needy_.empty()) piece += "</tbody>\n</table>\n";
    piece += "</main>\n</body>\n</html>\n";
    return out_.write(piece);
  }

 private:
  // Outside text as a person reads it in the page: what could hide from the reader shown as
  // an escape (forTerminal), then escaped as HTML by the library.
  Error text(std::string& page, std::string_view outside) {
    const std::string shown = forTerminal(outside);
    xmlChar* escaped =
        xml_.encode_special_chars(nullptr, reinterpret_cast<const xmlChar*>(shown.c_str()));
    if (escaped == nullptr) return Error("html: out of memory");
    page += reinterpret_cast<const char*>(escaped);
    (*xml_.free)(escaped);
    return {};
  }

  platform::Writer& out_;
  const base::Config& config_;
  const platform::XmlAPI& xml_;
  std::vector<std::string> needy_;
};

}  // namespace

base::Result<ReportFormat> reportFormat(const std::string& name) {
  if (name.empty() || name == "json") return ReportFormat::kJSON;
  if (name == "csv") return ReportFormat::kCSV;
  if (name == "html") return ReportFormat::kHTML;
  return Error("unknown report format " + base::quoted(name) + "; use json, csv or html");
}

Value rowRecord(const report::Row& row) {
  auto count = [](const std::optional<std::int64_t>& n) { return n ? Value(*n) : Value(); };
  return base::sortedObject({
      {"folder", row.folder},
      {"file", row.file},
      {"state", report::stateName(row.state)},
      {"output", row.output},
      {"job_id", row.jobID},
      {"reason", row.reason},
      {"pages", row.pages},
      {"checks_passed", count(row.checksPassed)},
      {"checks_failed", count(row.checksFailed)},
      {"standard", row.standard},
      {"credits_spent", row.creditsSpent},
      {"credits_returned", row.creditsReturned},
      {"when", row.when},
  });
}

Error writeReport(
    platform::Writer& out, const base::Config& config, ReportFormat format, const std::string& dir,
    const std::string& when,
    const std::function<Error(const std::function<bool(const report::Row&)>&)>& rows) {
  std::map<std::string, report::Counts> folders;
  report::Counts totals;
  Error failed;
  std::function<Error(const report::Row&)> write;
  std::optional<JSONReport> json;
  std::optional<CSVReport> csv;
  std::optional<HTMLReport> html;
  switch (format) {
    case ReportFormat::kJSON:
      json.emplace(out, config);
      write = [&](const report::Row& row) { return json->row(dir, row); };
      break;
    case ReportFormat::kCSV: {
      base::Result<const platform::CsvAPI*> api = platform::csvAPI();
      if (!api) return api.error();
      csv.emplace(out, config, **api);
      if (Error err = csv->head()) return err;
      write = [&](const report::Row& row) { return csv->row(row); };
      break;
    }
    case ReportFormat::kHTML: {
      base::Result<const platform::XmlAPI*> api = platform::xmlAPI();
      if (!api) return api.error();
      html.emplace(out, config, **api);
      write = [&](const report::Row& row) { return html->row(row); };
      break;
    }
  }
  Error listed = rows([&](const report::Row& row) {
    folders[row.folder].add(row);
    totals.add(row);
    failed = write(row);
    return !failed;
  });
  if (failed) return failed;
  if (listed) return listed;
  if (json) return json->end(dir, folders, totals);
  if (html) return html->end(dir, when, folders, totals);
  return {};
}

}  // namespace cli
