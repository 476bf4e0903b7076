#include "ledger/ledger.h"

#include <cstdio>

#include "ledger/sqlite_ledger.h"
#include "platform/env.h"
#include "platform/files.h"

namespace ledger {
namespace {

using std::chrono::system_clock;

bool twoDigits(std::string_view text, std::size_t at, int& out) {
  if (text[at] < '0' || text[at] > '9' || text[at + 1] < '0' || text[at + 1] > '9') return false;
  out = (text[at] - '0') * 10 + (text[at + 1] - '0');
  return true;
}

// The notice of a ledger that this run does without.
std::string notUsed(const std::string& what, const std::string& why) {
  return "the ledger of paid jobs " + what + " is not used: " + why +
         "; this run keeps no record of the jobs it pays for";
}

// Why the folder or the file at `path` may not hold the ledger: it is a link, another user's,
// or others may write it. Empty when it may.
std::string untrusted(const platform::PathFacts& facts, const char* what) {
  if (facts.link) return std::string(what) + " is a symbolic link";
  if (!facts.ownedByUser) return std::string(what) + " belongs to another user";
  if (facts.othersMayWrite) return std::string("others may write to ") + what;
  return {};
}

// Moves the database at `path`, and its log beside it, out of the way under a name of its own.
// Returns the name it took, or nothing when it could not be moved.
std::optional<std::string> moveAside(platform::Platform& os, const std::string& path) {
  std::string stamp = ledgerTime(os.clock.wallNow());
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string aside = path + ".damaged-" + stamp;
  if (os.files.moveNoReplace(path, aside)) return std::nullopt;
  for (const char* suffix : {"-wal", "-shm"}) {
    base::Result<platform::PathFacts> facts = os.files.inspect(path + suffix);
    if (facts && facts->exists) (void)os.files.moveNoReplace(path + suffix, aside + suffix);
  }
  return aside;
}

}  // namespace

bool hasEnded(const Job& job) { return service::isTerminalStatus(job.status); }

const char* sourceStateName(SourceState state) {
  switch (state) {
    case SourceState::kFixed:
      return "fixed";
    case SourceState::kReview:
      return "review";
    case SourceState::kFailed:
      return "failed";
    case SourceState::kRefused:
      return "refused";
    case SourceState::kSkipped:
      return "skipped";
    case SourceState::kForeign:
      return "foreign";
    case SourceState::kHeld:
      return "held";
    case SourceState::kStale:
      return "stale";
    case SourceState::kNotStarted:
      return "not_started";
  }
  return "";
}

Opened open(platform::Platform& os, const std::string& apiKey) {
  Opened opened;
  std::optional<std::string> dir = platform::stateDirectory(os.env);
  if (!dir) {
    opened.notice = "the ledger of paid jobs has no place: " + platform::noStateDirectory() +
                    "; this run keeps no record of the jobs it pays for";
    return opened;
  }
  if (base::Error err = os.files.makeDirectories(*dir)) {
    opened.notice = notUsed("in " + *dir, err.message());
    return opened;
  }
  base::Result<platform::PathFacts> folder = os.files.inspect(*dir);
  if (!folder) {
    opened.notice = notUsed("in " + *dir, folder.error().message());
    return opened;
  }
  if (std::string why = untrusted(*folder, "its folder"); !why.empty()) {
    opened.notice = notUsed("in " + *dir, why);
    return opened;
  }
  const std::string path = platform::joinPath(*dir, kDatabaseFile);
  base::Result<platform::PathFacts> file = os.files.inspect(path);
  if (!file) {
    opened.notice = notUsed(path, file.error().message());
    return opened;
  }
  std::string why;
  std::string movedFrom;
  if (file->exists) {
    if (std::string trust = untrusted(*file, "it"); !trust.empty()) {
      opened.notice = notUsed(path, trust);
      return opened;
    }
    // A file of the user's that is no database at all (a folder, a device) is moved aside.
    if (!file->regular) {
      why = "it is no regular file";
      std::optional<std::string> aside = moveAside(os, path);
      if (!aside) {
        opened.notice = notUsed(path, why);
        return opened;
      }
      movedFrom = "; it was moved aside as " + *aside + " and a new ledger begun";
    }
  }
  base::Result<std::unique_ptr<SqliteLedger>> ledger = SqliteLedger::open(os, *dir, apiKey);
  // A damaged file, or one that is no ledger of ours, is moved aside once and a new one begun.
  if (!ledger && movedFrom.empty() && ledger.error().facts().databaseCode != 0) {
    const int code = ledger.error().facts().databaseCode & 0xFF;
    if (code == 26 /* SQLITE_NOTADB */ || code == 11 /* SQLITE_CORRUPT */) {
      if (std::optional<std::string> aside = moveAside(os, path)) {
        why = ledger.error().message();
        movedFrom = "; it was moved aside as " + *aside + " and a new ledger begun";
        ledger = SqliteLedger::open(os, *dir, apiKey);
      }
    }
  }
  if (!ledger) {
    opened.notice = notUsed(path, ledger.error().message());
    return opened;
  }
  if (!movedFrom.empty())
    opened.notice = "the ledger of paid jobs " + path + ": " + why + movedFrom;
  opened.ledger = std::move(*ledger);
  return opened;
}

std::string ledgerTime(system_clock::time_point at) {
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
  if (!twoDigits(text, 0, century) || !twoDigits(text, 2, year) || !twoDigits(text, 5, month) ||
      !twoDigits(text, 8, day) || !twoDigits(text, 11, hour) || !twoDigits(text, 14, minute) ||
      !twoDigits(text, 17, second) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(century * 100 + year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::string ledgerPath(platform::Platform& os, const std::string& path) {
  base::Result<std::string> absolute = os.files.absolutePath(path);
  return absolute ? *absolute : path;
}

service::OnAccepted entering(Ledger* ledger, const std::string& baseURL, Accepted job) {
  if (ledger == nullptr) return {};
  return [ledger, baseURL, job](const std::string& jobID, const std::string& status) {
    Accepted accepted = job;
    accepted.jobID = jobID;
    accepted.status = status;
    (void)ledger->recordAccepted(baseURL, accepted);
  };
}

Accepted uploadAccepted(platform::Platform& os, const service::Upload& upload) {
  Accepted accepted;
  accepted.input = ledgerPath(os, upload.path);
  if (!upload.sha256.empty()) accepted.content = Content{upload.size, upload.sha256};
  return accepted;
}

}  // namespace ledger
