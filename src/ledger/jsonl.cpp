/*
 * Turns one line of JSON text into an Entry, or into nothing. Length and nesting are checked
 * before the parser runs; after it, one bad member drops the whole line, so no half-filled Entry
 * gets out.
 */
#include "ledger/jsonl.h"

#include "base/json.h"
#include "ledger/ledger.h"
#include "service/submit.h"

namespace ledger::jsonl {
namespace {

// A line longer than this is no entry of ours.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

std::optional<Entry> decodeEntry(std::string_view line) {
  if (line.size() > kMaxLine || base::nestsTooDeep(line)) return std::nullopt;
  base::Result<base::Value> value = base::parseGeneric(line);
  if (!value || !value->is_object()) return std::nullopt;
  Entry entry;
  // A missing or null member passes only when optional, leaving its field empty; a required one
  // must also be a non-empty string.
  auto text = [&](const char* name, std::string& out, bool required) {
    auto it = value->find(name);
    if (it == value->end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return !required || !out.empty();
  };
  if (!text("time", entry.time, true) || !text("base_url", entry.baseURL, true) ||
      !text("job_id", entry.jobID, true) || !text("event", entry.event, true) ||
      !text("input", entry.input, false) || !text("sha256", entry.sha256, false) ||
      !text("status", entry.status, false) || !text("output", entry.output, false)) {
    return std::nullopt;
  }
  if (auto size = value->find("size"); size != value->end() && !size->is_null()) {
    if (!size->is_number()) return std::nullopt;
    double bytes = size->get<double>();
    // The range test must come before the cast, which is undefined for a double outside int64. The
    // cast then finds fractions: 1.5 becomes 1, differs, and is refused.
    if (bytes < 0 || bytes > static_cast<double>(service::kMaxUploadBytes) ||
        bytes != static_cast<double>(static_cast<std::int64_t>(bytes))) {
      return std::nullopt;
    }
    entry.size = static_cast<std::int64_t>(bytes);
  }
  if (!parseLedgerTime(entry.time)) return std::nullopt;
  return entry;
}

}  // namespace ledger::jsonl
