#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"
#include "service/submit.h"

// The ledger of paid jobs: every job the service accepted from this user, kept so that no run
// pays for what an earlier or a concurrent one paid for. It knows each document by the size
// and SHA-256 of its content, each job by its service and ID, every path a document was seen
// at, and every output written with the SHA-256 of its own bytes. It never holds the key.
// The ledger of one machine never stops work: when it cannot be used, a run goes on without
// it. A team ledger, which several machines share, is another matter: a run that cannot
// reach it sends nothing, since one without it could pay twice (Ledger::uploadRefusal).
namespace ledger {

// What a local file's content is known by.
struct Content {
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// A job the service accepted, as it is entered.
struct Accepted {
  std::string jobID;
  std::string status;              // as the reply said; empty when it said none
  std::optional<Content> content;  // an upload's
  std::string input;               // the upload's absolute path, or the URL the service fetched
  bool retry = false;              // a retry of a job entered before
};

// What the ledger knows of one job.
struct Job {
  std::string baseURL;
  std::string jobID;
  std::string submitted;  // UTC, "2026-01-31T12:00:00Z": when it was first entered
  std::string updated;    // when the ledger last learnt something of it
  std::string status;     // the last status known; empty while none was read since it was sent
  std::optional<Content> content;
  std::string input;   // the path it was sent from, or the URL; empty when unknown
  std::string output;  // the last file written from it; empty when none
  std::int64_t pages = 0;
  std::string error;         // the service's explanation of a failed job
  std::string verification;  // the service's verification as sent (JSON); empty when none
  bool creditReturned = false;
};

// A file tagmend wrote from a job's artifact.
struct Output {
  std::string path;
  std::string baseURL;
  std::string jobID;
  std::optional<Content> source;  // the content the job was made from, when known
  Content bytes;                  // its own size and SHA-256 as written; empty when unknown
  std::string written;            // when
};

// What became of a source file the last time a run took it, for the record of an archive.
enum class SourceState {
  kFixed,       // its accepted PDF was written
  kReview,      // its job needs a person: a review artifact was written, or there is none
  kFailed,      // its job failed, or the fix stopped short
  kRefused,     // nothing was sent: the file, or its outputs, could not be
  kSkipped,     // its output from this content was there already
  kForeign,     // an output was there that tagmend did not write: left as it is
  kHeld,        // the run's credit limit kept it back
  kStale,       // its output was made from other content
  kNotStarted,  // the run was interrupted first
};
// The state's name as the ledger keeps it ("fixed", "review", ...).
const char* sourceStateName(SourceState state);

struct SourceRecord {
  std::string path;  // absolute
  SourceState state = SourceState::kFixed;
  std::string reason;              // why, when it was not fixed
  std::optional<Content> content;  // when it was read
  std::string jobID;               // the job, when one is known
  std::string output;              // the output written or found, absolute; empty when none
  std::string time;                // when (filled in by the ledger)
};

// What the ledger knows of one source file: the record of the last run that took it, and the
// job of that record or, without one, the job its path's content was sent as last.
struct SourceView {
  std::optional<SourceRecord> record;
  std::optional<Job> job;
};

// Whether the job's last known status is final ("completed", "failed", "needs_human_review").
bool hasEnded(const Job& job);

// Which jobs a listing takes, newest first.
struct JobQuery {
  std::vector<std::string> statuses;  // only these last known statuses ("unknown": none); all
  std::string since;                  // only jobs entered at this UTC time or later; empty: all
  std::int64_t limit = -1;            // at most this many; -1: all
  bool unfinished = false;            // only jobs whose last known status is not final
  std::string baseURL, jobID;         // only that job of that service; empty jobID: all
};

// A claim on a content: while it lives, no other run (and no other worker of this one) may
// send that content to that service.
class Claim {
 public:
  virtual ~Claim() = default;
};

// What keeps a ledger's reads at one moment of it while it lives (Ledger::holdReading).
class ReadHold {
 public:
  virtual ~ReadHold() = default;
};

class Ledger {
 public:
  virtual ~Ledger() = default;

  // Enters a job the service accepted (a new job, or a retry of one entered before), the time
  // now; on the disk before it returns, so that a run killed right after it pays nothing
  // twice. Fails with the database's error.
  virtual base::Error recordAccepted(const std::string& baseURL, const Accepted& job) = 0;
  // Enters what a read of the job said: its status and, once final, its pages, error,
  // verification and whether its credit was returned.
  virtual base::Error recordStatus(const std::string& baseURL, const service::JobResponse& job) = 0;
  // Enters a file written from the job's artifact, with the size and SHA-256 of its bytes.
  virtual base::Error recordOutput(const std::string& baseURL, const std::string& jobID,
                                   const std::string& path, const Content& bytes) = 0;
  // Enters a path the content was seen at.
  virtual base::Error recordPath(const Content& content, const std::string& path) = 0;
  // Enters what became of a source file in a run (the state of its last run replaces the one
  // before), the job's service being `baseURL`.
  virtual base::Error recordSource(const std::string& baseURL, const SourceRecord& source) = 0;
  // Enters what a local reading of the content found (JSON, as the reader writes it).
  virtual base::Error recordFacts(const Content& content, const std::string& facts) = 0;
  // Enters what a local reading of an output written found.
  virtual base::Error recordOutputFacts(const std::string& path, const std::string& facts) = 0;

  // What the ledger knows of the source file at that absolute path; a job of the content is
  // looked for at `baseURL`.
  virtual base::Result<SourceView> sourceAt(const std::string& baseURL,
                                            const std::string& path) = 0;
  // What tagmend wrote at that absolute path, when it did.
  virtual base::Result<std::optional<Output>> outputAt(const std::string& path) = 0;
  // While the returned hold lives, every read sees the ledger as it was when it began, and
  // many reads in a row cost no lock of their own each: a report's lookups of every file.
  // Nothing is written through the ledger meanwhile. Null when the ledger has no such hold.
  virtual std::unique_ptr<ReadHold> holdReading() { return nullptr; }
  // An output tagmend wrote with exactly these bytes, wherever it was written: a file moved
  // since is known by them.
  // Of several, the one made from `source` (the file's content now, when known) comes first,
  // then the one written last.
  virtual base::Result<std::optional<Output>> outputWithBytes(
      const Content& bytes, const std::optional<Content>& source) = 0;
  // The job of that content sent last to that service.
  virtual base::Result<std::optional<Job>> latest(const std::string& baseURL,
                                                  const Content& content) = 0;
  // Hands each job the query takes to `each`, newest first, with every path its content was
  // seen at, until `each` returns false. Holds a few jobs at a time at most, never the whole
  // listing.
  virtual base::Error eachJob(
      const JobQuery& query,
      const std::function<bool(const Job& job, const std::vector<std::string>& paths)>& each) = 0;

  // Claims the content at that service for the returned claim's life: null while another
  // claim holds it, in this process or another. Fails when claims cannot be made.
  virtual base::Result<std::unique_ptr<Claim>> tryClaim(const std::string& baseURL,
                                                        const Content& content) = 0;

  // Why no upload may go out now, or none: a team ledger that cannot be reached, or that
  // failed during the run, refuses every upload ("not sent: ..."). A ledger of this machine's
  // alone never does.
  virtual base::Error uploadRefusal() { return {}; }
};

// The 64 bits by which a claim on that content at that service is known: the first of the
// SHA-256 of the base URL, the size and the content's SHA-256.
std::uint64_t claimKey(const std::string& baseURL, const Content& content);

// Where the ledger is kept, as the configuration's ledger setting says.
struct Place {
  enum class Store {
    kNone,   // no state folder is known, and the setting names none: no ledger
    kLocal,  // an SQLite database on this machine
    kTeam,   // a PostgreSQL database that several machines share
  };
  Store store = Store::kNone;
  std::string where;  // kLocal: the database's path; kTeam: the URL
  // As outputs name it: the path, or the URL with any password in it hidden.
  std::string shown;
  bool configured = false;  // the setting names it; otherwise it is the state folder's
  // Why the setting cannot be used (then `store` is kNone, and no file is sent while the
  // setting stands): "the ledger setting must be an absolute path or a postgresql:// URL",
  // "the ledger URL SHOWN holds a password; leave it out: ...", or "the ledger URL is not a
  // URL: ...". Empty when it can.
  std::string problem;
};

// The place the setting names (base::Config::Ledger): empty for the state folder's ledger
// (platform::stateDirectory), a URL whose scheme is postgresql or postgres for a team ledger,
// anything else the path of an SQLite database.
Place placeOf(platform::Env& env, const std::string& setting);

// The user's ledger, as a run opens it.
struct Opened {
  std::unique_ptr<Ledger> ledger;  // null when the run goes without one
  // One line for the user when the ledger cannot be used or was begun anew (its damaged file
  // moved aside), when a team ledger cannot be reached (then the ledger refuses every upload
  // and serves reads from this machine's own), or when this machine's ledger was copied into
  // the team ledger; empty otherwise.
  std::string notice;
};

// Opens the ledger that config.Ledger names (placeOf), the key config.APIKey kept out of
// everything entered. An SQLite ledger is made when missing, under the trust rules of its
// folder and file, an old ledger of JSON Lines in the state folder imported first, once. A
// team ledger is connected to (its library loaded then), its schema made or upgraded, and
// the first time this machine uses it the state folder's ledger is copied in.
Opened open(platform::Platform& os, const base::Config& config);

// A time as the ledger writes it, and back (nothing for another text).
std::string ledgerTime(std::chrono::system_clock::time_point at);
std::optional<std::chrono::system_clock::time_point> parseLedgerTime(std::string_view text);

// The input's absolute path as the ledger names it; the path as given when it has none.
std::string ledgerPath(platform::Platform& os, const std::string& path);

// The hook by which a submission or retry enters the job the service accepted before
// anything else is done with it: `job` with the job's ID and status. Does nothing without a
// ledger.
service::OnAccepted entering(Ledger* ledger, const std::string& baseURL, Accepted job);

// What the ledger knows an upload by: its content and its input's absolute path.
Accepted uploadAccepted(platform::Platform& os, const service::Upload& upload);

}  // namespace ledger
