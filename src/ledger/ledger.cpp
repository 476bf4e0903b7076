/*
 * Decides which ledger a run keeps its paid jobs in, and opens it. open has placeOf turn the
 * setting into a place, then goes to openLocal for SQLite or to openTeam for PostgreSQL. A run
 * ends up with a working ledger, with none and a notice saying why, or with a RefusingLedger,
 * which still serves this machine's own records but refuses uploads. The functions after open give
 * entries their time text and absolute paths, and build the callback that records a job once the
 * service has accepted it.
 */
#include "ledger/ledger.h"

#include <charconv>
#include <cstdio>

#include "base/redact.h"
#include "base/strings.h"
#include "base/url.h"
#include "ledger/postgres_ledger.h"
#include "ledger/sqlite_ledger.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace ledger {
namespace {

using base::Error;
using std::chrono::system_clock;

// Where libpq finds the password of a team ledger, as the refusal of one in its URL says.
constexpr const char* kPasswordSources =
    "leave it out: libpq reads it from the password file (PGPASSFILE, ~/.pgpass, "
    "%APPDATA%\\postgresql\\pgpass.conf) or PGPASSWORD";

// The caller must know that at + 1 lies inside the text, since nothing here checks it. On failure
// out keeps its old value.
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
  // The stamp's colons become dashes because Windows allows none in a file name: 12:00:00 gives a
  // name ending in ".damaged-2026-01-31T12-00-00Z".
  std::string stamp = ledgerTime(os.clock.wallNow());
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string aside = path + ".damaged-" + stamp;
  if (os.files.moveNoReplace(path, aside)) return std::nullopt;
  // SQLite finds a log by its database's name. Left behind, the old log would lie beside the new
  // database, and the moved file would lack the transactions still held in it. The main file has
  // moved by now, so a failure here does not change the result.
  for (const char* suffix : {"-wal", "-shm"}) {
    base::Result<platform::PathFacts> facts = os.files.inspect(path + suffix);
    if (facts && facts->exists) (void)os.files.moveNoReplace(path + suffix, aside + suffix);
  }
  return aside;
}

// The ledger of a run that may send nothing: reads and entries go to this machine's own
// ledger, when there is one; every upload is refused with the reason.
class RefusingLedger : public Ledger {
 public:
  // own may be null, when this machine has no usable ledger. Entries then succeed without being
  // kept, and lookups answer "nothing known" instead of failing, so commands that only read go on
  // working.
  RefusingLedger(std::unique_ptr<Ledger> own, Error refusal)
      : own_(std::move(own)), refusal_(std::move(refusal)) {}

  Error recordAccepted(const std::string& baseURL, const Accepted& job) override {
    return own_ ? own_->recordAccepted(baseURL, job) : Error();
  }
  Error recordStatus(const std::string& baseURL, const service::JobResponse& job) override {
    return own_ ? own_->recordStatus(baseURL, job) : Error();
  }
  Error recordOutput(const std::string& baseURL, const std::string& jobID, const std::string& path,
                     const Content& bytes) override {
    return own_ ? own_->recordOutput(baseURL, jobID, path, bytes) : Error();
  }
  Error recordPath(const Content& content, const std::string& path) override {
    return own_ ? own_->recordPath(content, path) : Error();
  }
  Error recordSource(const std::string& baseURL, const SourceRecord& source) override {
    return own_ ? own_->recordSource(baseURL, source) : Error();
  }
  Error recordFacts(const Content& content, const std::string& facts) override {
    return own_ ? own_->recordFacts(content, facts) : Error();
  }
  Error recordOutputFacts(const std::string& path, const std::string& facts) override {
    return own_ ? own_->recordOutputFacts(path, facts) : Error();
  }
  base::Result<std::optional<Output>> outputAt(const std::string& path) override {
    if (!own_) return std::optional<Output>();
    return own_->outputAt(path);
  }
  base::Result<std::optional<Output>> outputWithBytes(
      const Content& bytes, const std::optional<Content>& source) override {
    if (!own_) return std::optional<Output>();
    return own_->outputWithBytes(bytes, source);
  }
  base::Result<SourceView> sourceAt(const std::string& baseURL, const std::string& path) override {
    if (!own_) return SourceView();
    return own_->sourceAt(baseURL, path);
  }
  // Null without an own ledger, so a caller must accept having no hold.
  std::unique_ptr<ReadHold> holdReading() override { return own_ ? own_->holdReading() : nullptr; }
  base::Result<std::optional<Job>> latest(const std::string& baseURL,
                                          const Content& content) override {
    if (!own_) return std::optional<Job>();
    return own_->latest(baseURL, content);
  }
  Error eachJob(
      const JobQuery& query,
      const std::function<bool(const Job&, const std::vector<std::string>&)>& each) override {
    return own_ ? own_->eachJob(query, each) : Error();
  }
  base::Result<std::unique_ptr<Claim>> tryClaim(const std::string& baseURL,
                                                const Content& content) override {
    // With an own ledger the claim is made there and can succeed, so a claim from this class is no
    // leave to upload; uploadRefusal is what carries the refusal.
    if (!own_) return refusal_;
    return own_->tryClaim(baseURL, content);
  }
  // Given whether or not there is an own ledger.
  Error uploadRefusal() override { return refusal_; }

 private:
  std::unique_ptr<Ledger> own_;
  const Error refusal_;
};

// Opens the SQLite ledger at the place, under the trust rules of its folder and file: made
// when missing (its folder too), a damaged file moved aside and a new ledger begun.
Opened openLocal(platform::Platform& os, const Place& place, const std::string& apiKey) {
  // Each early return leaves opened.ledger empty, and a caller has to take that as a run without a
  // ledger. The checks go from the folder to the file and only then to SQLite, so nothing is
  // opened or moved before its owner and access are known.
  Opened opened;
  // Reached with no place when open or openTeam falls back to the state folder and there is none;
  // the result then has neither ledger nor notice.
  if (place.store != Place::Store::kLocal) return opened;
  const std::string& path = place.where;
  const std::string dir = platform::dirName(path);
  if (base::Error err = os.files.makeDirectories(dir)) {
    opened.notice = notUsed("in " + dir, err.message());
    return opened;
  }
  base::Result<platform::PathFacts> folder = os.files.inspect(dir);
  if (!folder) {
    opened.notice = notUsed("in " + dir, folder.error().message());
    return opened;
  }
  // The folder counts as much as the file: whoever may write to it could put another file in the
  // ledger's place.
  if (std::string why = untrusted(*folder, "its folder"); !why.empty()) {
    opened.notice = notUsed("in " + dir, why);
    return opened;
  }
  base::Result<platform::PathFacts> file = os.files.inspect(path);
  if (!file) {
    opened.notice = notUsed(path, file.error().message());
    return opened;
  }
  std::string why;
  std::string movedFrom;
  if (file->exists) {
    // Must come before any moving aside, so that a link or another user's file is left where it
    // is.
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
      // A non-empty movedFrom has two uses: it ends the notice below, and it keeps the retry after
      // SqliteLedger::open from moving a second file aside in the same run.
      movedFrom = "; it was moved aside as " + *aside + " and a new ledger begun";
    }
  }
  const SqliteFiles files = place.configured ? filesOf(path) : filesIn(dir);
  base::Result<std::unique_ptr<SqliteLedger>> ledger = SqliteLedger::open(os, files, apiKey);
  // A damaged file, or one that is no ledger of ours, is moved aside once and a new one begun.
  if (!ledger && movedFrom.empty() && ledger.error().facts().databaseCode != 0) {
    // SQLite's extended codes keep the primary code in the low byte: 779 (SQLITE_CORRUPT_INDEX) is
    // 3 * 256 + 11, so the mask gives 11. Other failures, such as a locked database, say nothing
    // about the content, and the file stays in place.
    const int code = ledger.error().facts().databaseCode & 0xFF;
    if (code == 26 /* SQLITE_NOTADB */ || code == 11 /* SQLITE_CORRUPT */) {
      if (std::optional<std::string> aside = moveAside(os, path)) {
        why = ledger.error().message();
        movedFrom = "; it was moved aside as " + *aside + " and a new ledger begun";
        // The second and last attempt. If it fails too, the notice below gives the new error and
        // not the one that led to the move.
        ledger = SqliteLedger::open(os, files, apiKey);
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

// Opens the team ledger, and the first time this machine uses it copies the state folder's
// ledger in. One that cannot be reached, or cannot take the copy, refuses every upload; reads
// are then served by this machine's own ledger, when it has one.
Opened openTeam(platform::Platform& os, const Place& place, const std::string& apiKey) {
  Opened opened;
  // An empty setting makes placeOf answer with the state folder's ledger, whatever the user
  // configured.
  const Place local = placeOf(os.env, "");
  // Builds the result for each way the team ledger can fail. The own ledger's notice is dropped,
  // so the user reads only why the team ledger is not in use.
  auto refusing = [&](const std::string& why) {
    Opened own;
    if (local.store == Place::Store::kLocal) own = openLocal(os, local, apiKey);
    opened.notice = why +
                    "; no file is sent until it can be used, since a run without it could "
                    "pay twice for a document";
    opened.ledger = std::make_unique<RefusingLedger>(std::move(own.ledger),
                                                     Error("not sent: " + opened.notice));
    // opened is captured by reference, so a plain return would copy it, and the ledger it owns can
    // only be moved.
    return std::move(opened);
  };
  base::Result<std::unique_ptr<PostgresLedger>> team =
      PostgresLedger::open(os, place.where, place.shown, apiKey);
  if (!team) return refusing(team.error().message());
  if (local.store == Place::Store::kLocal) {
    base::Result<platform::PathFacts> file = os.files.inspect(local.where);
    // openLocal makes a missing database, so without this test each machine using a team ledger
    // would get an empty local one.
    if (file && file->exists) {
      Opened own = openLocal(os, local, apiKey);
      // The cast also gives null when openLocal returned no ledger; the copy is then skipped and
      // the team ledger is used without it.
      if (auto* sqlite = dynamic_cast<SqliteLedger*>(own.ledger.get())) {
        base::Result<bool> copied = (*team)->copyIn(*sqlite);
        if (!copied) {
          // Lets go of the team ledger before the fallback is built, as this run will not use it.
          team->reset();
          return refusing("the ledger of paid jobs " + local.where +
                          " could not be copied into the team ledger " + place.shown + ": " +
                          copied.error().message());
        }
        if (*copied) {
          opened.notice = "the jobs of the ledger of paid jobs " + local.where +
                          " were copied into the team ledger " + place.shown;
        }
      }
    }
  }
  opened.ledger = std::move(*team);
  return opened;
}

}  // namespace

bool hasEnded(const Job& job) { return service::isTerminalStatus(job.status); }

// The switch has no default, so a compiler can warn when a new state lacks a name. The empty
// string is left for values outside the enum.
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

// Takes the first 16 hex digits of the SHA-256, which are 64 bits. The newlines keep the fields
// apart: without them size 1 with a hash starting "23" would read like size 12 with one starting
// "3". Any change to this text gives the same content another key.
std::uint64_t claimKey(const std::string& baseURL, const Content& content) {
  platform::Sha256 hash;
  const std::string key = baseURL + '\n' + std::to_string(content.size) + '\n' + content.sha256;
  hash.update(key.data(), key.size());
  const std::string digest = hash.hexDigest();
  std::uint64_t bits = 0;
  if (digest.size() >= 16) std::from_chars(digest.data(), digest.data() + 16, bits, 16);
  return bits;
}

// On a problem the store is never set to kLocal or kTeam, so callers must look at problem before
// store. The text in shown is the one meant for messages; for a team ledger, where keeps the
// setting exactly as given.
Place placeOf(platform::Env& env, const std::string& setting) {
  Place place;
  if (setting.empty()) {
    if (std::optional<std::string> dir = platform::stateDirectory(env)) {
      place.store = Place::Store::kLocal;
      place.where = platform::joinPath(*dir, kDatabaseFile);
      place.shown = place.where;
    }
    return place;
  }
  place.configured = true;
  // Without "://" the scheme stays empty, so a Windows path such as C:\data\x.db goes on to the
  // absolute path test below.
  const std::size_t colon = setting.find("://");
  const std::string scheme = colon == std::string::npos ? "" : setting.substr(0, colon);
  if (base::equalFold(scheme, "postgresql") || base::equalFold(scheme, "postgres")) {
    base::Result<base::URL> url = base::parseURL(setting);
    if (!url) {
      place.problem = "the ledger URL is not a URL: " + url.error().message();
      return place;
    }
    // The password goes, wherever the URL holds it; the URL shown holds the marker instead.
    bool password = false;
    // The user name and its colon stay, so the user can recognize the URL: "ann:pw" becomes "ann:"
    // and the marker.
    if (std::size_t at = url->userInfo.find(':'); url->hasUserInfo && at != std::string::npos) {
      url->userInfo = url->userInfo.substr(0, at + 1) + base::kRedactedMarker;
      password = true;
    }
    if (url->hasQuery) {
      std::string query;
      // Rebuilds the query part by part. For "sslmode=require&password=x", 26 characters long, the
      // parts start at 0 and 16; start then becomes 27 and the loop ends. The other parts are kept
      // as they came.
      for (std::size_t start = 0; start <= url->query.size();) {
        std::size_t end = url->query.find('&', start);
        if (end == std::string::npos) end = url->query.size();
        const std::string part = url->query.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = part.find('=');
        if (!query.empty()) query += '&';
        // libpq, which reads the URL, refuses any other spelling of the name at the connection.
        if (part.substr(0, equals) == "password") {
          password = true;
          query += std::string("password=") + base::kRedactedMarker;
        } else {
          query += part;
        }
      }
      url->query = query;
    }
    place.shown = url->toString();
    if (password) {
      place.problem = "the ledger URL " + place.shown + " holds a password; " + kPasswordSources;
      return place;
    }
    place.store = Place::Store::kTeam;
    place.where = setting;
    return place;
  }
  if (!platform::isAbsPath(setting)) {
    place.shown = setting;
    place.problem = "the ledger setting must be an absolute path or a postgresql:// URL";
    return place;
  }
  place.store = Place::Store::kLocal;
  place.where = setting;
  place.shown = setting;
  return place;
}

Opened open(platform::Platform& os, const base::Config& config) {
  const Place place = placeOf(os.env, config.Ledger);
  if (!place.problem.empty()) {
    // The user meant another ledger than the one this machine would keep: nothing is sent
    // without it; what the machine's own knows still serves.
    Opened local = openLocal(os, placeOf(os.env, ""), config.APIKey);
    Opened opened;
    opened.notice = place.problem + "; no file is sent until the setting is changed";
    opened.ledger = std::make_unique<RefusingLedger>(std::move(local.ledger),
                                                     Error("not sent: " + opened.notice));
    return opened;
  }
  switch (place.store) {
    case Place::Store::kNone: {
      Opened opened;
      opened.notice = "the ledger of paid jobs has no place: " + platform::noStateDirectory() +
                      "; this run keeps no record of the jobs it pays for";
      return opened;
    }
    case Place::Store::kLocal:
      return openLocal(os, place, config.APIKey);
    case Place::Store::kTeam:
      return openTeam(os, place, config.APIKey);
  }
  return {};
}

std::string ledgerTime(system_clock::time_point at) {
  // floor rounds down also before 1970, where a plain cast would round toward zero. 90061 seconds
  // give day 1, 1970-01-02, and the 3661 seconds left give 01:01:01.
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

// Takes only the form ledgerTime writes. The test for exactly 20 characters comes first because
// both the separator checks and twoDigits index the text without a check of their own.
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
  // The day is checked against its month only here: 2026-02-30 passes the digit tests and is
  // refused now.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// When no absolute path can be had, the path is kept as given, so an entry is still made.
std::string ledgerPath(platform::Platform& os, const std::string& path) {
  base::Result<std::string> absolute = os.files.absolutePath(path);
  return absolute ? *absolute : path;
}

// The callback copies baseURL and job but holds only a pointer to the ledger, which must therefore
// outlive it. Without a ledger the callback is empty.
service::OnAccepted entering(Ledger* ledger, const std::string& baseURL, Accepted job) {
  if (ledger == nullptr) return {};
  return [ledger, baseURL, job](const std::string& jobID, const std::string& status) {
    // Works on a copy, so each call starts from the same job and fills in only its own ID and
    // status.
    Accepted accepted = job;
    accepted.jobID = jobID;
    accepted.status = status;
    (void)ledger->recordAccepted(baseURL, accepted);
  };
}

// Leaves the job ID and status for entering's callback, since they are known only once the service
// has answered. Without a hash the content stays unset, so a size alone is not recorded as one.
Accepted uploadAccepted(platform::Platform& os, const service::Upload& upload) {
  Accepted accepted;
  accepted.input = ledgerPath(os, upload.path);
  if (!upload.sha256.empty()) accepted.content = Content{upload.size, upload.sha256};
  return accepted;
}

}  // namespace ledger
