#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/submit.h"

// The ledger of paid jobs: every job the service accepted from this user, in a file of the
// user's state directory (platform::stateDirectory), so that no run pays for what an earlier
// or a concurrent one paid for. One JSON object per line (JSON Lines), appended and flushed
// to the disk, never changed in place: each line names the time, the service's base URL, the
// job, the input (absolute path, size and SHA-256 of its content) and one event. Never the
// key. A line that does not read as an entry (cut short by a crash, damaged) is skipped. The
// ledger never stops work: when it cannot be read or written, a run goes on without it.
namespace ledger {

// The ledger's file and its lock file in the state directory; made with permission bits 0600.
inline constexpr const char* kLedgerFile = "ledger.jsonl";
inline constexpr const char* kLedgerLockFile = "ledger.lock";
// The age past which the entries of a job that ended are dropped from the ledger.
inline constexpr std::chrono::hours kLedgerKeep = std::chrono::hours(24 * 90);

// The events of an entry.
inline constexpr const char* kEventSubmitted = "submitted";  // the service accepted an upload
inline constexpr const char* kEventRetried = "retried";      // it accepted a retry
inline constexpr const char* kEventStatus = "status";        // a status was read
inline constexpr const char* kEventOutput = "output";        // the artifact was written

// What a local file's content is known by.
struct Content {
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// One line of the ledger.
struct LedgerEntry {
  std::string time;     // UTC, "2026-01-31T12:00:00Z"
  std::string baseURL;  // the service the job belongs to
  std::string jobID;
  std::string input;      // the input's absolute path, or the URL the service fetched
  std::int64_t size = 0;  // the input's size; 0 when unknown
  std::string sha256;     // of the input's content; empty when unknown
  std::string event;      // one of the kEvent names
  std::string status;     // the job's status, when the event read one
  std::string output;     // kEventOutput: the absolute path written
};

// The entry as one line of compact JSON, without the line end.
std::string encodeEntry(const LedgerEntry& entry);
// The entry of a line, or nothing for a line that is not one: no JSON object, a member of
// the wrong type, or no time, base URL, job ID or event.
std::optional<LedgerEntry> decodeEntry(std::string_view line);

// A time as the ledger writes it, and back (nothing for another text).
std::string ledgerTime(std::chrono::system_clock::time_point at);
std::optional<std::chrono::system_clock::time_point> parseLedgerTime(std::string_view text);

// Appends the entry to the ledger of the user and flushes it to the disk, its time set to
// now, its base URL the configuration's, and the key redacted wherever it stood in its texts.
// Returns false, having changed nothing else, when there is no ledger or it cannot be written.
bool recordJob(platform::Platform& os, const base::Config& config, LedgerEntry entry);

// The input's absolute path as the ledger names it; the path as given when it has none.
std::string ledgerPath(platform::Platform& os, const std::string& path);

// The hook by which a submission or retry enters the job the service accepted in the user's
// ledger (recordJob) before anything else is done with it: `entry` with the job's ID and status.
service::OnAccepted entering(platform::Platform& os, const base::Config& config, LedgerEntry entry);

// What the ledger knows an upload by: kEventSubmitted, its input's absolute path, its size and
// SHA-256.
LedgerEntry uploadEntry(platform::Platform& os, const service::Upload& upload);

// What the ledger knows of one job, from all of its entries.
struct LedgerJob {
  std::string baseURL;
  std::string jobID;
  std::string input;
  std::int64_t size = 0;
  std::string sha256;
  std::string submitted;  // the time of its first entry
  std::string updated;    // the time of its last entry
  std::string status;     // the last status known; empty while none was read since it was sent
  std::string output;     // the last file written for it; empty when none
};

// Whether the job's last known status is final ("completed", "failed", "needs_human_review").
bool hasEnded(const LedgerJob& job);

// The jobs that entries tell of, in the order of their first entry, found by job and by
// content.
struct JobIndex {
  std::vector<LedgerJob> jobs;
  std::map<std::string, std::size_t> byJob;      // base URL and job ID
  std::map<std::string, std::size_t> byContent;  // base URL and content: the job sent last

  void add(const LedgerEntry& entry);
  const LedgerJob* latest(const std::string& baseURL, const Content& content) const;
};

// The lines of a ledger without those of the jobs that ended before `dropBefore` and without
// lines that are no entry; `changed` tells whether anything was left out. A last line without
// its line end is kept as it is: it may still be being written.
std::string compacted(std::string_view lines, std::chrono::system_clock::time_point dropBefore,
                      bool* changed);

// The ledger as one run reads it: what every run appended, read again where it grew, and the
// claims by which two runs (or two workers of one) never send the same content at once. Safe
// from several threads.
class Ledger {
 public:
  // The user's ledger, or null when there is no state directory, it cannot be made, or the
  // ledger cannot be read. Compacts the ledger first when no other run has it open and it
  // holds entries of jobs that ended more than kLedgerKeep ago, or damaged lines.
  static std::unique_ptr<Ledger> open(platform::Platform& os);

  // The job of that content sent last to that service, with what others appended up to now.
  std::optional<LedgerJob> latest(const std::string& baseURL, const Content& content);
  // Every job, newest first, with what others appended up to now.
  std::vector<LedgerJob> newestFirst();

  // Claims the content at that service for the returned lock's life: null while another
  // claim holds it, in this process or another. Fails when the lock file cannot be used.
  base::Result<std::unique_ptr<platform::FileLock>> tryClaim(const std::string& baseURL,
                                                             const Content& content);

  Ledger(platform::Platform& os, std::string dir, std::unique_ptr<platform::FileLock> open);

 private:
  // Reads what was appended since the last read; false when the file cannot be read.
  bool refresh();

  platform::Files& files_;
  std::string file_;
  std::string lockFile_;
  std::unique_ptr<platform::FileLock> inUse_;  // keeps compaction away while the run lives

  std::mutex mu_;            // guards what follows
  std::int64_t readTo_ = 0;  // the bytes of the file read into the index
  JobIndex index_;
};

}  // namespace ledger
