#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The ledger of JSON Lines that older versions of tagmend kept (ledger.jsonl), read once to be
// imported: one JSON object per line naming the time, the service's base URL, the job, the
// input (absolute path, size and SHA-256 of its content) and one event.
namespace ledger::jsonl {

// The events of an entry.
inline constexpr const char* kEventSubmitted = "submitted";  // the service accepted an upload
inline constexpr const char* kEventRetried = "retried";      // it accepted a retry
inline constexpr const char* kEventStatus = "status";        // a status was read
inline constexpr const char* kEventOutput = "output";        // the artifact was written

// One line of the old ledger.
struct Entry {
  std::string time;  // UTC, "2026-01-31T12:00:00Z"
  std::string baseURL;
  std::string jobID;
  std::string input;      // the input's absolute path, or the URL the service fetched
  std::int64_t size = 0;  // the input's size; 0 when unknown
  std::string sha256;     // of the input's content; empty when unknown
  std::string event;      // one of the kEvent names
  std::string status;     // the job's status, when the event read one
  std::string output;     // kEventOutput: the absolute path written
};

// The entry of a line, or nothing for a line that is not one: no JSON object, a member of
// the wrong type, a size out of range, or no valid time, base URL, job ID or event.
std::optional<Entry> decodeEntry(std::string_view line);

}  // namespace ledger::jsonl
