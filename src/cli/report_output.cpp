#include "cli/report_output.h"

#include <map>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"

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
    tail += ",\n  \"folders\": " + indented(*folderText, 2) + ",\n  \"totals\": " +
            indented(*totalText, 2) + "\n}\n";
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

Error writeReport(platform::Writer& out, const base::Config& config, ReportFormat format,
                  const std::string& dir,
                  const std::function<Error(const std::function<bool(const report::Row&)>&)>& rows) {
  std::map<std::string, report::Counts> folders;
  report::Counts totals;
  Error failed;
  (void)format;
  JSONReport json(out, config);
  Error listed = rows([&](const report::Row& row) {
    folders[row.folder].add(row);
    totals.add(row);
    failed = json.row(dir, row);
    return !failed;
  });
  if (failed) return failed;
  if (listed) return listed;
  return json.end(dir, folders, totals);
}

}  // namespace cli
