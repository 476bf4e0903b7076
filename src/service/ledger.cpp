/*
 * Keeps a journal of submitted jobs, one JSON object a line, that several runs share through byte
 * locks on a separate lock file. Writers append events with recordJob; a Ledger replays them
 * through JobIndex into one state per job, reading just what was added since its last read.
 * Ledger::open first tries to compact the journal, which it may do only while no other run has it
 * open, and then holds the open byte shared for the Ledger's lifetime. That hold keeps the read
 * position valid, since compaction moves lines. Reads of the index go through one mutex.
 */
#include "service/ledger.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "base/redact.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "service/records.h"
#include "service/submit.h"

namespace service {
namespace {

using std::chrono::system_clock;

// The bytes of the lock file: every run holds the first shared while it reads the ledger, and
// compaction holds it alone; the second is held while a line is appended; each content's
// claim is one byte from kFirstClaim on.
constexpr std::int64_t kOpenByte = 0;
constexpr std::int64_t kAppendByte = 1;
constexpr std::int64_t kFirstClaim = 2;
// Spots run from 0 to 2^62 - 1, so the highest claimed byte is 2^62 + 1, which still fits a signed
// 64-bit offset and never meets the two bytes below kFirstClaim.
constexpr std::uint64_t kClaimRange = std::uint64_t{1} << 62;

// The wait for a lock that another run holds for a moment: appending one line, compacting.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// A line longer than this is no entry of ours.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;

// Takes the lock within kLockWait, or gives up: null. The wait is short and never the run's
// own, so it runs on the system's clock.
std::unique_ptr<platform::FileLock> lockSoon(platform::Files& files, const std::string& path,
                                             std::int64_t offset, bool shared) {
  // A steady clock keeps the limit at five seconds even if the wall clock is set meanwhile. The
  // lock is tried at least once before the limit is looked at; an error from tryLock ends the wait
  // at once, while a null lock means another holder and is tried again.
  auto giveUp = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    base::Result<std::unique_ptr<platform::FileLock>> lock = files.tryLock(path, offset, shared);
    if (!lock) return nullptr;
    if (*lock) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= giveUp) return nullptr;
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The whole of an open file from `from` on.
base::Result<std::string> readFrom(platform::File& file, std::int64_t from) {
  if (base::Error err = file.seek(from)) return err;
  std::string text;
  char buf[kReadPiece];
  for (;;) {
    base::Result<std::size_t> got = file.read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) return text;
    text.append(buf, *got);
  }
}

// Calls `each` with every whole line (without its line end); returns the length of the text
// up to and including the last line end.
template <class Each>
std::size_t forEachLine(std::string_view text, Each each) {
  // For "a\nbc" the callback gets "a" and "a\n", and 2 is returned: the unfinished "bc" is left to
  // the caller.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return start;
    each(text.substr(start, end - start), text.substr(start, end - start + 1));
    start = end + 1;
  }
}

std::string jobKey(const std::string& baseURL, const std::string& jobID) {
  return baseURL + '\n' + jobID;
}

std::string contentKey(const std::string& baseURL, std::int64_t size, const std::string& sha256) {
  return baseURL + '\n' + std::to_string(size) + '\n' + sha256;
}

// Reads text[at] and text[at + 1] unchecked, so the caller makes sure of the length first.
bool twoDigits(std::string_view text, std::size_t at, int& out) {
  if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return false;
  out = (text[at] - '0') * 10 + (text[at + 1] - '0');
  return true;
}

std::string ledgerFile(const std::string& dir) { return platform::joinPath(dir, kLedgerFile); }
std::string lockFile(const std::string& dir) { return platform::joinPath(dir, kLedgerLockFile); }

// Rewrites the ledger without what compaction leaves out, through a new file that takes its
// name: the ledger is never half written. Runs while no other run has it open.
void compact(platform::Platform& os, const std::string& dir) {
  platform::Files& files = os.files;
  // Held until the function returns: a line appended between the read and the replacement would
  // vanish with the old file. Each failure on the way just leaves the old ledger in place.
  std::unique_ptr<platform::FileLock> appending =
      lockSoon(files, lockFile(dir), kAppendByte, false);
  if (!appending) return;
  base::Result<std::unique_ptr<platform::File>> file = files.openAppend(ledgerFile(dir));
  if (!file) return;
  base::Result<std::string> text = readFrom(**file, 0);
  (void)(*file)->close();
  if (!text) return;
  bool changed = false;
  std::string kept = compacted(*text, os.clock.wallNow() - kLedgerKeep, &changed);
  if (!changed) return;
  std::string temp;
  base::Result<std::unique_ptr<platform::File>> out =
      files.createTemp(dir, ".ledger-", ".tmp", &temp);
  if (!out) return;
  base::Error err = (*out)->write(kept.data(), kept.size());
  // The new file reaches the disk before it takes the ledger's name, so a power cut cannot leave
  // the name on unwritten data.
  if (!err) err = (*out)->sync();
  // Closed even after a failed write, but the first error is the one kept.
  if (base::Error closed = (*out)->close(); !err) err = closed;
  if (!err) err = files.replace(temp, ledgerFile(dir));
  // After a successful replace the temporary name no longer exists, so there is something to
  // remove only on failure.
  if (err) (void)files.remove(temp);
}

}  // namespace

base::Result<Content> readContent(const platform::Context& ctx, const std::string& path) {
  base::Result<std::unique_ptr<platform::File>> file = ctx.os().files.openRead(path);
  if (!file) return file.error();
  base::Result<platform::FileInfo> info = (*file)->stat();
  if (!info) return info.error();
  // Checked before reading, so that an empty, oversized or non-regular file costs no hashing.
  if (!info->regular || info->size <= 0 || info->size > kMaxUploadBytes) {
    return base::Error(std::string("PDF must be a regular file between 1 byte and ") +
                       kMaxUploadText + "; the server also enforces " + kMaxPagesText);
  }
  platform::Sha256 hash;
  Content content;
  char buf[kReadPiece];
  for (;;) {
    base::Result<std::size_t> got = (*file)->read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    hash.update(buf, *got);
    content.size += static_cast<std::int64_t>(*got);
    // The file may grow after the stat above, so the limit is applied again to the bytes really
    // read, and the size returned is that count.
    if (content.size > kMaxUploadBytes) return base::Error(kGrewText);
  }
  content.sha256 = hash.hexDigest();
  if (content.sha256.empty()) return base::Error::wrap("sha256 " + path + ": ", hash.error());
  return content;
}

// Optional members are left out when empty or zero, which decodeEntry reads back as the same empty
// values. A failed encoding gives an empty string, which recordJob takes as a failure.
std::string encodeEntry(const LedgerEntry& entry) {
  base::Value line = base::Value::object();
  line["time"] = entry.time;
  line["base_url"] = entry.baseURL;
  line["job_id"] = entry.jobID;
  if (!entry.input.empty()) line["input"] = entry.input;
  if (entry.size > 0) line["size"] = entry.size;
  if (!entry.sha256.empty()) line["sha256"] = entry.sha256;
  line["event"] = entry.event;
  if (!entry.status.empty()) line["status"] = entry.status;
  if (!entry.output.empty()) line["output"] = entry.output;
  base::Result<std::string> text = base::encodeJSON(line);
  return text ? *text : std::string();
}

// Gives nothing for a line that is not a usable entry, so that readers can skip it and go on.
// Length and nesting are checked before the parser sees the line.
std::optional<LedgerEntry> decodeEntry(std::string_view line) {
  if (line.size() > kMaxLine || base::nestsTooDeep(line)) return std::nullopt;
  base::Result<base::Value> value = base::parseGeneric(line);
  if (!value || !value->is_object()) return std::nullopt;
  LedgerEntry entry;
  // A required member must be a non-empty string; an optional one may be absent, null or empty,
  // but not of another type.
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
    // The range is checked before the cast to an integer, which would be undefined for a huge
    // double. The last comparison refuses fractions: 10.5 becomes 10 and no longer matches.
    if (bytes < 0 || bytes > static_cast<double>(kMaxUploadBytes) ||
        bytes != static_cast<double>(static_cast<std::int64_t>(bytes))) {
      return std::nullopt;
    }
    entry.size = static_cast<std::int64_t>(bytes);
  }
  if (!parseLedgerTime(entry.time)) return std::nullopt;
  return entry;
}

std::string ledgerTime(system_clock::time_point at) {
  // Floor rather than truncation keeps times before 1970 right: half a second before the epoch
  // becomes second -1 of day -1, which gives 23:59:59 and not a negative clock.
  auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss<std::chrono::seconds> clock{seconds - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<system_clock::time_point> parseLedgerTime(std::string_view text) {
  // 2026-01-31T12:00:00Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  int century = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The year is read as two pairs, so 2026 comes as 20 and 26 and is joined as 20 * 100 + 26.
  if (!twoDigits(text, 0, century) || !twoDigits(text, 2, year) || !twoDigits(text, 5, month) ||
      !twoDigits(text, 8, day) || !twoDigits(text, 11, hour) || !twoDigits(text, 14, minute) ||
      !twoDigits(text, 17, second) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(century * 100 + year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days that the month lacks, such as 2026-02-30, which pass the digit checks.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// Appends one event and returns true only once it is written, synced and closed. The caller's time
// and baseURL are overwritten here.
bool recordJob(platform::Platform& os, const base::Config& config, LedgerEntry entry) {
  std::optional<std::string> dir = platform::stateDirectory(os.env);
  if (!dir || os.files.makeDirectories(*dir)) return false;
  entry.time = ledgerTime(os.clock.wallNow());
  entry.baseURL = config.BaseURL;
  // Redacted before encoding, since JSON escapes could change the key's spelling and hide it from
  // the match.
  for (std::string* text :
       {&entry.baseURL, &entry.jobID, &entry.input, &entry.status, &entry.output}) {
    *text = base::redact(*text, config.APIKey);
  }
  std::string line = encodeEntry(entry);
  if (line.empty()) return false;
  line += '\n';
  std::unique_ptr<platform::FileLock> appending =
      lockSoon(os.files, lockFile(*dir), kAppendByte, false);
  if (!appending) return false;
  base::Result<std::unique_ptr<platform::File>> file = os.files.openAppend(ledgerFile(*dir));
  if (!file) return false;
  // A line that a crash cut short must not swallow this one.
  base::Result<platform::FileInfo> info = (*file)->stat();
  if (!info) return false;
  // Looks at the last byte only: in a file of 120 bytes that is offset 119. If it is no line end,
  // one is put in front of the new line, and the broken line stays alone for decodeEntry to judge.
  if (info->size > 0) {
    char last = '\n';
    if ((*file)->seek(info->size - 1) || !(*file)->read(&last, 1)) return false;
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  base::Error err = (*file)->write(line.data(), line.size());
  if (!err) err = (*file)->sync();
  if (base::Error closed = (*file)->close(); !err) err = closed;
  return !err;
}

// Falls back to the path as given when it cannot be made absolute.
std::string ledgerPath(platform::Platform& os, const std::string& path) {
  base::Result<std::string> absolute = os.files.absolutePath(path);
  return absolute ? *absolute : path;
}

bool hasEnded(const LedgerJob& job) { return isTerminalStatus(job.status); }

// Folds one entry into its job's state. Entries count in the order they are added, not by their
// times, so they must come in file order.
void JobIndex::add(const LedgerEntry& entry) {
  // The index offered is that of the job about to be pushed; for a known job try_emplace ignores
  // it and gives the existing one.
  auto [at, added] = byJob.try_emplace(jobKey(entry.baseURL, entry.jobID), jobs.size());
  if (added) {
    LedgerJob job;
    job.baseURL = entry.baseURL;
    job.jobID = entry.jobID;
    job.submitted = entry.time;
    jobs.push_back(std::move(job));
  }
  LedgerJob& job = jobs[at->second];
  job.updated = entry.time;
  // Later events may omit the input and digest, and what an earlier entry said then stands. Size
  // and digest change together, as they identify the content as a pair.
  if (!entry.input.empty()) job.input = entry.input;
  if (!entry.sha256.empty()) {
    job.size = entry.size;
    job.sha256 = entry.sha256;
  }
  if (entry.event == kEventSubmitted || entry.event == kEventRetried) {
    // Sent (again): what it comes to is not known yet.
    job.status.clear();
    job.output.clear();
  }
  if (!entry.status.empty()) job.status = entry.status;
  if (entry.event == kEventOutput) job.output = entry.output;
  // A newer submission of the same content takes over the entry, so latest finds that job. A retry
  // leaves the mapping alone.
  if (entry.event == kEventSubmitted && !job.sha256.empty()) {
    byContent[contentKey(job.baseURL, job.size, job.sha256)] = at->second;
  }
}

// The pointer is into the jobs vector and holds only until the next add, which may move its
// elements; Ledger::latest therefore returns a copy.
const LedgerJob* JobIndex::latest(const std::string& baseURL, const Content& content) const {
  auto found = byContent.find(contentKey(baseURL, content.size, content.sha256));
  return found == byContent.end() ? nullptr : &jobs[found->second];
}

std::string compacted(std::string_view lines, system_clock::time_point dropBefore, bool* changed) {
  *changed = false;
  JobIndex index;
  std::vector<std::pair<std::string, std::string_view>> entries;  // job key, line
  // All lines are indexed before one is dropped, because an early line is judged by its job's
  // final state. A job that completed and was then retried has its status cleared and is kept,
  // however old.
  std::size_t whole = forEachLine(lines, [&](std::string_view line, std::string_view withEnd) {
    std::optional<LedgerEntry> entry = decodeEntry(line);
    if (!entry) {
      *changed = true;
      return;
    }
    index.add(*entry);
    entries.emplace_back(jobKey(entry->baseURL, entry->jobID), withEnd);
  });
  std::string kept;
  for (const auto& [key, line] : entries) {
    const LedgerJob& job = index.jobs[index.byJob.at(key)];
    std::optional<system_clock::time_point> updated = parseLedgerTime(job.updated);
    bool ended = hasEnded(job) || !job.output.empty();
    // A job's lines stay or go together. With a limit of 12:00:00, an ended job last updated at
    // 11:59:59 is dropped and one at 12:00:00 is kept; an unfinished job stays at any age.
    if (ended && updated && *updated < dropBefore) {
      *changed = true;
      continue;
    }
    kept += line;
  }
  // Text after the last line end is carried over untouched.
  kept += lines.substr(whole);
  return kept;
}

std::unique_ptr<Ledger> Ledger::open(platform::Platform& os) {
  std::optional<std::string> dir = platform::stateDirectory(os.env);
  if (!dir || os.files.makeDirectories(*dir)) return nullptr;
  base::Result<std::unique_ptr<platform::FileLock>> alone =
      os.files.tryLock(lockFile(*dir), kOpenByte, false);
  if (!alone) return nullptr;
  // A null lock means that another run has the ledger open, and compaction is left out. The lock
  // must be released before the shared one on the same byte is asked for.
  if (*alone) {
    compact(os, *dir);
    alone->reset();
  }
  // Waits, as another run may be compacting at this moment. The first read comes after it, so the
  // ledger is not rewritten between that read and later ones.
  std::unique_ptr<platform::FileLock> inUse = lockSoon(os.files, lockFile(*dir), kOpenByte, true);
  if (!inUse) return nullptr;
  auto ledger = std::make_unique<Ledger>(os, *dir, std::move(inUse));
  if (!ledger->refresh()) return nullptr;
  return ledger;
}

Ledger::Ledger(platform::Platform& os, std::string dir, std::unique_ptr<platform::FileLock> open)
    : files_(os.files), file_(ledgerFile(dir)), lockFile_(lockFile(dir)), inUse_(std::move(open)) {}

// Adds what was appended since the last call. Callers hold mu_, except open, whose Ledger no other
// thread can reach yet. On failure the index and readTo_ stay as they were, so latest and
// newestFirst answer from what is known.
bool Ledger::refresh() {
  // Opened to append, which makes a missing ledger, so that a first run claims as the
  // others do.
  base::Result<std::unique_ptr<platform::File>> file = files_.openAppend(file_);
  if (!file) return false;
  base::Result<std::string> text = readFrom(**file, readTo_);
  if (!text) return false;
  // A last line without its end may still be being written: it is read again next time.
  readTo_ += static_cast<std::int64_t>(forEachLine(*text, [&](std::string_view line, auto) {
    if (std::optional<LedgerEntry> entry = decodeEntry(line)) index_.add(*entry);
  }));
  return true;
}

std::optional<LedgerJob> Ledger::latest(const std::string& baseURL, const Content& content) {
  std::lock_guard<std::mutex> lock(mu_);
  (void)refresh();
  const LedgerJob* job = index_.latest(baseURL, content);
  if (job == nullptr) return std::nullopt;
  return *job;
}

std::vector<LedgerJob> Ledger::newestFirst() {
  std::lock_guard<std::mutex> lock(mu_);
  (void)refresh();
  // Newest by first appearance in the ledger: a later event on an old job does not move it up.
  return std::vector<LedgerJob>(index_.jobs.rbegin(), index_.jobs.rend());
}

// Claims a content by locking a byte derived from its key, with no list of claims to keep. The
// result is an error, null when the byte is already locked, or the lock, which is the claim as
// long as it is held. Two contents that fall on the same byte would exclude each other, which the
// wide range makes very unlikely.
base::Result<std::unique_ptr<platform::FileLock>> Ledger::tryClaim(const std::string& baseURL,
                                                                   const Content& content) {
  platform::Sha256 hash;
  std::string key = contentKey(baseURL, content.size, content.sha256);
  hash.update(key.data(), key.size());
  std::string digest = hash.hexDigest();
  if (digest.size() < 16) return base::Error("lock " + lockFile_ + ": no digest");
  std::uint64_t spot = 0;
  // Sixteen hex digits are exactly 64 bits, so the number cannot overflow.
  std::from_chars(digest.data(), digest.data() + 16, spot, 16);
  spot %= kClaimRange;
  return files_.tryLock(lockFile_, kFirstClaim + static_cast<std::int64_t>(spot), false);
}

}  // namespace service
