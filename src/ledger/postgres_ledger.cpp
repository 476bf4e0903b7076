/*
 * Keeps the team ledger in a PostgreSQL schema that several machines write to and look up, so that
 * one of them can see what another has already sent. Opening connects twice, checks the server's
 * version and brings the schema up to date; after that, records and look-ups borrow a connection
 * through Session::run, while claims are advisory locks on a connection set apart for them. Texts
 * that could carry the key are redacted on their way in, and paths are redacted the same way when
 * looked up. The first failure that could lead to a second payment is kept in the session, and
 * uploadRefusal and tryClaim answer with it from then on. copyIn merges a machine's SQLite ledger
 * in and needs the identity that opening has read.
 */
#include "ledger/postgres_ledger.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/redact.h"
#include "ledger/pq.h"
#include "ledger/sqlite.h"

namespace ledger {
namespace {

using base::Error;
using base::Result;
using pq::Bound;
using pq::Bytes;
using pq::Rows;

// The lock of the transaction that makes or upgrades the schema: "tgmd".
constexpr std::int64_t kSchemaLock = 0x74676D64;

// How many jobs a listing reads at a time.
constexpr int kListingPage = 200;

// The schema, one step per version: step N makes version N + 1 of version N. Paths and the
// texts that may hold them are bytea: a file name need not be UTF-8.
constexpr const char* kTeamMigrations[] = {
    R"sql(
CREATE TABLE tagmend.version(
  version integer NOT NULL,
  ledger text NOT NULL,
  made text NOT NULL);
INSERT INTO tagmend.version(version, ledger, made) VALUES (0, gen_random_uuid()::text, '');
CREATE SEQUENCE tagmend.sent;
CREATE TABLE tagmend.documents(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  sha256 text NOT NULL,
  size bigint NOT NULL,
  facts text NOT NULL DEFAULT '',
  UNIQUE(sha256, size));
CREATE TABLE tagmend.jobs(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  base_url text NOT NULL,
  job_id text NOT NULL,
  document bigint REFERENCES tagmend.documents(id),
  input bytea NOT NULL DEFAULT '',
  submitted text NOT NULL,
  updated text NOT NULL,
  sent bigint NOT NULL,
  status text NOT NULL DEFAULT '',
  output bytea NOT NULL DEFAULT '',
  pages bigint NOT NULL DEFAULT 0,
  error bytea NOT NULL DEFAULT '',
  verification text NOT NULL DEFAULT '',
  credit_returned bigint NOT NULL DEFAULT 0,
  UNIQUE(base_url, job_id));
CREATE INDEX jobs_of_document ON tagmend.jobs(document, base_url, sent);
CREATE INDEX jobs_by_time ON tagmend.jobs(submitted, id);
CREATE INDEX jobs_unfinished ON tagmend.jobs(submitted, id)
  WHERE status NOT IN ('completed', 'failed', 'needs_human_review');
CREATE TABLE tagmend.paths(
  document bigint NOT NULL REFERENCES tagmend.documents(id),
  path bytea NOT NULL,
  seen text NOT NULL,
  PRIMARY KEY(document, path));
CREATE INDEX paths_by_path ON tagmend.paths(path);
CREATE TABLE tagmend.outputs(
  path bytea PRIMARY KEY,
  job bigint NOT NULL REFERENCES tagmend.jobs(id),
  sha256 text NOT NULL,
  size bigint NOT NULL,
  written text NOT NULL,
  facts text NOT NULL DEFAULT '');
CREATE INDEX outputs_of_job ON tagmend.outputs(job);
CREATE TABLE tagmend.sources(
  path bytea PRIMARY KEY,
  state text NOT NULL,
  reason bytea NOT NULL DEFAULT '',
  document bigint REFERENCES tagmend.documents(id),
  job bigint REFERENCES tagmend.jobs(id),
  output bytea NOT NULL DEFAULT '',
  time text NOT NULL);
)sql",
    R"sql(
CREATE INDEX outputs_by_bytes ON tagmend.outputs(sha256, size);
)sql",
};
// A schema change is a new entry at the end of the array together with a higher
// kTeamSchemaVersion. An entry that has already run on a server must stay as it is: a ledger past
// that version never runs it again, so an edit would reach new ledgers and leave the old ones
// different.
static_assert(std::size(kTeamMigrations) == kTeamSchemaVersion);

// The document of a content, made when missing, as a statement's first step: `d` holds its
// id. $1 and $2 are the content's SHA-256 and size; a NULL SHA-256 makes none.
constexpr std::string_view kDocument =
    "WITH d AS (INSERT INTO tagmend.documents(sha256, size) SELECT $1::text, $2::bigint "
    "WHERE $1::text IS NOT NULL ON CONFLICT (sha256, size) DO UPDATE SET size = EXCLUDED.size "
    "RETURNING id) ";

// What a query of jobs selects, in this order (readJob).
constexpr std::string_view kTeamJobColumns =
    "j.base_url, j.job_id, j.submitted, j.updated, j.status, j.input, j.output, j.pages, "
    "j.error, j.verification, j.credit_returned, d.size, d.sha256, j.document";

// Reads by position, so the indexes must follow kTeamJobColumns. The document comes from a LEFT
// JOIN, and a NULL size in column 11 means the job has none, which leaves `content` unset. Column
// 13, the document's row, is not part of a Job; eachJob reads it to find the paths.
Job readTeamJob(const Rows& rows, int row) {
  Job job;
  job.baseURL = rows.text(row, 0);
  job.jobID = rows.text(row, 1);
  job.submitted = rows.text(row, 2);
  job.updated = rows.text(row, 3);
  job.status = rows.text(row, 4);
  job.input = rows.text(row, 5);
  job.output = rows.text(row, 6);
  job.pages = rows.integer(row, 7);
  job.error = rows.text(row, 8);
  job.verification = rows.text(row, 9);
  job.creditReturned = rows.integer(row, 10) != 0;
  if (!rows.isNull(row, 11)) job.content = Content{rows.integer(row, 11), rows.text(row, 12)};
  return job;
}

// The content's SHA-256 and size as the first two values of kDocument: NULL without content.
Bound shaOf(const std::optional<Content>& content) {
  // An empty Bound is SQL NULL. The cast `$1::text IS NOT NULL` in kDocument then selects no row,
  // so no document is made and `d` comes out empty.
  return content ? Bound(std::string_view(content->sha256)) : Bound();
}
// Goes with shaOf: for one content both are set or both are NULL, in the order $1, $2.
Bound sizeOf(const std::optional<Content>& content) {
  return content ? Bound(content->size) : Bound();
}

// Runs `write` on the connection in one transaction; `durable`: on the server's disk before
// it returns.
Error transaction(pq::Connection& db, bool durable, const std::function<Error()>& write) {
  // SET LOCAL lasts until this transaction ends, so the connection returns to the pool with the
  // session's synchronous_commit = off that connect gave it.
  if (Error err = db.exec(durable ? "BEGIN; SET LOCAL synchronous_commit = on" : "BEGIN")) {
    (void)db.exec("ROLLBACK");  // a BEGIN that went through must not stay open on the connection
    return err;
  }
  // `write` must use this same connection, or its statements would fall outside the transaction.
  // Its first error skips the COMMIT; a COMMIT that fails is followed by a ROLLBACK too, so that
  // the next borrower does not inherit an open transaction. The caller gets the error of the write
  // or the COMMIT, not that of the ROLLBACK.
  Error err = write();
  if (!err) err = db.exec("COMMIT");
  if (err) (void)db.exec("ROLLBACK");
  return err;
}

// Opens a connection for the session: entries other than an accepted job need not wait for
// the server's disk.
Result<pq::Connection> connect(const std::string& url, const std::string& shown) {
  // With synchronous_commit off, a commit returns before its log record is flushed: a crash of the
  // server may lose the last few entries but does not leave the database inconsistent. That is
  // acceptable for a status or a path, not for a paid job, which is why recordAccepted asks for a
  // durable transaction.
  Result<pq::Connection> connection = pq::Connection::open(url, shown);
  if (!connection) return connection;
  if (Error err = connection->exec("SET synchronous_commit = off")) return err;
  return connection;
}

}  // namespace

// The run's connections to the server: one that holds the claims, each an advisory lock of
// its session, and a few that the statements of the run's workers take turns on; and the
// failure after which no upload goes out.
struct PostgresLedger::Session {
  // `first` goes in as the one idle connection, and open_ starts at 1 to match. The claims'
  // connection is not counted, so a run has at most five connections to the server: four shared
  // ones and this one.
  Session(std::string url, std::string shown, pq::Connection claims, pq::Connection first)
      : url(std::move(url)), shown(std::move(shown)), claims(std::move(claims)) {
    idle_.push_back(std::move(first));
    open_ = 1;
  }

  // Runs `use` on a connection of its own for the moment: an idle one, a new one while fewer
  // than kConnections are open, else the first that is given back. A failure is noted when
  // it ends uploads (note); a connection that was lost is closed.
  Error run(bool fatal, const std::function<Error(pq::Connection&)>& use) {
    // Stays empty when the wait ended because there was room for a new connection, which is then
    // made below, outside the lock.
    std::optional<pq::Connection> db;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Example: with three connections open and none idle, a fourth caller passes at once and
      // raises open_ to 4. A fifth waits until giveBack either returns a connection or lowers
      // open_.
      given_.wait(lock, [&] { return !idle_.empty() || open_ < kConnections; });
      if (!idle_.empty()) {
        db.emplace(std::move(idle_.back()));
        idle_.pop_back();
      } else {
        // The place is reserved before the connection exists, since connecting happens without the
        // lock; otherwise several workers could pass the check together and open more than
        // kConnections. Every path that then fails to connect must give the place back with
        // giveBack(std::nullopt).
        ++open_;
      }
    }
    if (!db) {
      // A ledger that lost its server makes no new connection, each of which could wait for
      // the connection timeout.
      if (Error refused = refusal()) {
        giveBack(std::nullopt);
        return refused;
      }
      Result<pq::Connection> made = connect(url, shown);
      if (!made) {
        giveBack(std::nullopt);
        return note(made.error(), fatal);
      }
      db.emplace(std::move(*made));
    }
    Error err = use(*db);
    // Read before giveBack, which moves the connection away.
    const bool lost = db->lost();
    giveBack(lost ? std::nullopt : std::move(db));
    // A lost connection counts as fatal even for a statement that is not, such as a status entry:
    // the server may be gone, and the next upload could not be checked against it.
    return note(err, fatal || lost);
  }

  // Notes the failure when it ends uploads: a `fatal` one (of a claim, a look-up, the entry
  // of an accepted job, a lost connection). Returns it.
  Error note(Error err, bool fatal) {
    // Without an error, or with one that does not matter to payment, nothing is kept and uploads
    // go on.
    if (!err || !fatal) return err;
    std::lock_guard<std::mutex> lock(mu_);
    // The first reason stays for the life of the session: later failures, often consequences of
    // it, do not replace it, and nothing clears it. The caller still gets its own error back,
    // without the "not sent" wording.
    if (!refusal_) {
      refusal_ = Error::wrap("not sent: ", err,
                             "; no file is sent without the team ledger, since that could pay "
                             "twice for a document");
    }
    return err;
  }

  // Returns a copy taken under the lock, since another worker may be noting a failure at the same
  // moment.
  Error refusal() {
    std::lock_guard<std::mutex> lock(mu_);
    return refusal_;
  }

  const std::string url;
  const std::string shown;
  std::string identity;  // written while the ledger is opened, read after
  std::mutex claimsMu;   // one statement at a time on the claims' connection
  // Session-level advisory locks belong to the connection that took them, so a claim must be taken
  // and let go on this one. A pooled connection would not do: the unlock could run on another
  // session, which does not hold the lock.
  pq::Connection claims;
  // Guarded by claimsMu, as is `claims`. A key is here from the moment the server grants its lock
  // until its LockClaim is destroyed.
  std::set<std::int64_t> claimed;  // the claims this process holds

 private:
  // The most connections the statements of one run take turns on.
  static constexpr int kConnections = 4;

  // Takes a connection back or, given none, frees its place. Either one lets a single waiter of
  // `run` go on, so waking one is enough.
  void giveBack(std::optional<pq::Connection> db) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (db) {
        idle_.push_back(std::move(*db));
      } else {
        --open_;
      }
    }
    given_.notify_one();
  }

  // Guards idle_, open_ and refusal_. It is not held while connecting or while a statement runs,
  // so slow server work does not stop other workers from borrowing. Code that needs both locks
  // takes claimsMu first, then this one, as tryClaim does when it notes a failure.
  std::mutex mu_;
  std::condition_variable given_;
  std::vector<pq::Connection> idle_;
  int open_ = 0;  // idle and lent
  Error refusal_;
};

namespace {

// A claim held as an advisory lock of the claims' session, let go when it goes.
class LockClaim : public Claim {
 public:
  // Built by tryClaim once the server has granted the lock and the key is in `claimed`; the
  // destructor undoes both.
  LockClaim(std::shared_ptr<PostgresLedger::Session> session, std::int64_t key)
      : session_(std::move(session)), key_(key) {}
  ~LockClaim() override {
    // Erasing the key and unlocking happen under one hold of claimsMu, so a worker in tryClaim
    // finds either both still in place or both gone. An error of the unlock is dropped, since a
    // destructor has no one to hand it to.
    std::lock_guard<std::mutex> guard(session_->claimsMu);
    session_->claimed.erase(key_);
    // A lost connection took the lock with it.
    if (!session_->claims.lost()) {
      (void)session_->claims.query("SELECT pg_advisory_unlock($1)", {key_});
    }
  }

 private:
  // Shared, so that a claim that outlives the ledger object still has its connection to unlock on.
  std::shared_ptr<PostgresLedger::Session> session_;
  const std::int64_t key_;
};

}  // namespace

// Takes a session that is already connected. The schema is not checked here: `open` calls migrate
// before it hands the ledger out.
PostgresLedger::PostgresLedger(platform::Platform& os, std::shared_ptr<Session> session,
                               std::string apiKey)
    : os_(os), session_(std::move(session)), key_(std::move(apiKey)) {}

PostgresLedger::~PostgresLedger() = default;

// The version is checked on the first connection, before the second is made and before any
// statement of the schema runs. On an error, whatever was opened is closed as the local objects
// go, and no ledger is returned.
Result<std::unique_ptr<PostgresLedger>> PostgresLedger::open(platform::Platform& os,
                                                             const std::string& url,
                                                             const std::string& shown,
                                                             const std::string& apiKey) {
  Result<pq::Connection> first = connect(url, shown);
  if (!first) return first.error();
  const int version = first->serverVersion();
  if (version < kOldestServer) {
    return Error("team ledger " + shown + ": the server runs PostgreSQL " +
                 std::to_string(version / 10000) + "." + std::to_string(version % 10000) +
                 "; the team ledger needs PostgreSQL 13 or later");
  }
  Result<pq::Connection> claims = connect(url, shown);
  if (!claims) return claims.error();
  auto session = std::make_shared<Session>(url, shown, std::move(*claims), std::move(*first));
  auto ledger = std::make_unique<PostgresLedger>(os, std::move(session), apiKey);
  if (Error err = ledger->migrate()) return err;
  return ledger;
}

const std::string& PostgresLedger::identity() const { return session_->identity; }

// Replaces the API key in a text that is to be stored. Look-ups by path must apply it as well: a
// path that contained the key was stored in its redacted form, and the raw path would not match
// it.
std::string PostgresLedger::clean(const std::string& text) const {
  return base::redact(text, key_);
}

// The times the record methods enter come from this machine's clock, not the server's. They are
// fixed-width UTC texts, so comparing them as text, as the SQL does, compares them in time.
std::string PostgresLedger::now() const { return ledgerTime(os_.clock.wallNow()); }

// Reads the version without a lock first, so that a run on an up-to-date ledger costs two small
// queries. If there is work to do, it takes the schema lock and reads again, because another
// machine may have done the work in between. Also sets the session's identity, on both ways
// through.
Error PostgresLedger::migrate() {
  const std::string prefix = "team ledger " + session_->shown + ": ";
  return session_->run(false, [&](pq::Connection& db) -> Error {
    // The version, or 0 before the schema is made; -1 when it cannot be read.
    auto readVersion = [&](Error& err) -> std::int64_t {
      // to_regclass gives NULL for a missing table where a plain SELECT would fail. That matters
      // for the second reading, which runs inside a transaction: an error there would abort it,
      // and the schema could no longer be made in it.
      Result<Rows> made = db.query("SELECT to_regclass('tagmend.version') IS NOT NULL");
      if (!made) {
        err = made.error();
        return -1;
      }
      if (made->count() == 0 || made->integer(0, 0) == 0) return 0;
      Result<Rows> row = db.query("SELECT version, ledger FROM tagmend.version");
      if (!row) {
        err = row.error();
        return -1;
      }
      if (row->count() != 1) {
        err = Error(prefix + "its table tagmend.version holds " + std::to_string(row->count()) +
                    " rows; it holds one");
        return -1;
      }
      // Set even when the version turns out to be old; the stamping below reads the same value
      // again.
      session_->identity = row->text(0, 1);
      return row->integer(0, 0);
    };
    Error err;
    std::int64_t version = readVersion(err);
    if (err) return err;
    if (version == kTeamSchemaVersion) return {};
    // An older program must not write to tables whose later shape it does not know, so it stops
    // instead of going on.
    if (version > kTeamSchemaVersion) return Error(prefix + "made by a newer version of tagmend");
    return transaction(db, true, [&]() -> Error {
      // One run makes it; another that starts meanwhile waits here and finds it made.
      if (Result<Rows> lock = db.query("SELECT pg_advisory_xact_lock($1)", {kSchemaLock}); !lock) {
        return lock.error();
      }
      // An administrator may have made the schema beforehand for a role that has no right to
      // create one. CREATE SCHEMA is therefore tried only when it is missing, not issued each
      // time.
      Result<Rows> schema = db.query("SELECT to_regnamespace('tagmend') IS NOT NULL");
      if (!schema) return schema.error();
      if (schema->integer(0, 0) == 0) {
        if (Error made = db.exec("CREATE SCHEMA tagmend")) {
          return Error::wrap(prefix + "the schema tagmend is missing and cannot be made (", made,
                             "); see the administrator's set-up in doc/team-ledger.md");
        }
      }
      Error read;
      // Under PostgreSQL's default isolation each statement sees what was committed before it
      // began, so this reading, after the lock, sees what the run that held the lock before has
      // made.
      std::int64_t now = readVersion(read);
      if (read) return read;
      if (now > kTeamSchemaVersion) return Error(prefix + "made by a newer version of tagmend");
      const std::string made = this->now();
      // Step N is at index N. A new ledger reads 0 and runs steps 0 and 1; one at version 1 runs
      // step 1 alone; one that another run has just brought to version 2 runs none. As all steps
      // share the transaction, a failing one leaves the ledger at its former version.
      for (std::int64_t step = now; step < kTeamSchemaVersion; ++step) {
        if (Error failed = db.exec(kTeamMigrations[step])) return failed;
      }
      // Stamped once after the last step, in the same transaction, so version and tables change
      // together. `made` is filled the first time and kept by later upgrades. RETURNING brings
      // back the ledger's identity, which on a new ledger the first step has just generated.
      Result<Rows> stamped = db.query(
          "UPDATE tagmend.version SET version = $1, made = CASE made WHEN '' THEN $2 "
          "ELSE made END RETURNING ledger",
          {std::int64_t{kTeamSchemaVersion}, std::string_view(made)});
      if (!stamped) return stamped.error();
      if (stamped->count() == 1) session_->identity = stamped->text(0, 0);
      return {};
    });
  });
}

Error PostgresLedger::uploadRefusal() { return session_->refusal(); }

namespace {

// The error of a statement's rows, or none.
template <class T>
Error errorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

}  // namespace

// Enters a job right after the service took it. The transaction is durable, and a failure is fatal
// to further uploads: a paid job that is missing here would be invisible to other machines, and
// they could send the same content again.
Error PostgresLedger::recordAccepted(const std::string& baseURL, const Accepted& accepted) {
  const std::string url = clean(baseURL), jobID = clean(accepted.jobID),
                    status = clean(accepted.status), input = clean(accepted.input), time = now();
  return session_->run(true, [&](pq::Connection& db) {
    return transaction(db, true, [&]() -> Error {
      // For a retry the job's row should exist, and its document, input and first time of entry
      // stay as they are. The old output is cleared, because it came from the attempt before.
      if (accepted.retry) {
        // Sent again: what it comes to is not known yet; the document it is of stays.
        Result<Rows> update = db.query(
            "UPDATE tagmend.jobs SET status = $3, output = '', updated = $4 "
            "WHERE base_url = $1 AND job_id = $2",
            {std::string_view(url), std::string_view(jobID), std::string_view(status),
             std::string_view(time)});
        if (!update) return update.error();
        // No row changed means this ledger has not seen the job. It then falls through and is
        // entered like a new one, so that a retry is not lost.
        if (update->changed() > 0) return {};
      }
      // One statement in three steps: `d` finds or makes the document, `j` enters the job, and the
      // last INSERT enters the path. PostgreSQL carries out `j` although nothing reads from it.
      // Without content `d` is empty, so the job gets a NULL document and no path is entered. For
      // a job already there, a missing document or an empty input does not wipe the known one, and
      // `submitted` keeps its first value.
      return errorOf(db.query(
          std::string(kDocument) +
              ", j AS (INSERT INTO tagmend.jobs(base_url, job_id, document, input, submitted, "
              "updated, sent, status) VALUES ($3, $4, (SELECT id FROM d), $5, $6, $6, "
              "nextval('tagmend.sent'), $7) "
              "ON CONFLICT (base_url, job_id) DO UPDATE SET "
              "document = coalesce(EXCLUDED.document, jobs.document), "
              "input = CASE WHEN length(EXCLUDED.input) = 0 THEN jobs.input "
              "ELSE EXCLUDED.input END, "
              "updated = EXCLUDED.updated, sent = EXCLUDED.sent, status = EXCLUDED.status, "
              "output = '') "
              "INSERT INTO tagmend.paths(document, path, seen) SELECT id, $5, $6 FROM d "
              "WHERE length($5) > 0 "
              "ON CONFLICT (document, path) DO UPDATE SET seen = EXCLUDED.seen",
          {shaOf(accepted.content), sizeOf(accepted.content), std::string_view(url),
           std::string_view(jobID), Bytes{input}, std::string_view(time),
           std::string_view(status)}));
    });
  });
}

// Updates a job that was entered before. For an unknown one no row matches, which is no error and
// enters nothing. A failure does not stop uploads, since the job itself is already on record.
Error PostgresLedger::recordStatus(const std::string& baseURL, const service::JobResponse& job) {
  const std::string url = clean(baseURL), jobID = clean(job.JobID), status = clean(job.Status),
                    error = clean(job.Error), time = now();
  // Stays empty when the job has no verification or when it cannot be encoded as JSON; the status
  // is entered all the same.
  std::string verification;
  if (job.Verification) {
    base::Result<std::string> text = base::encodeJSON(*job.Verification);
    if (text) verification = clean(*text);
  }
  // Worked out from the status at each read, not added up: a failed job stores 1, and if a retry
  // later completes, the next read stores 0 again.
  const bool returned =
      job.Status == service::kStatusFailed || job.Status == service::kStatusNeedsReview;
  return session_->run(false, [&](pq::Connection& db) {
    return errorOf(
        db.query("UPDATE tagmend.jobs SET status = $3, updated = $4, pages = $5, error = $6, "
                 "verification = $7, credit_returned = $8 WHERE base_url = $1 AND job_id = $2",
                 {std::string_view(url), std::string_view(jobID), std::string_view(status),
                  std::string_view(time), std::int64_t{job.Pages}, Bytes{error},
                  std::string_view(verification), std::int64_t{returned ? 1 : 0}}));
  });
}

// Marks the job's last output and enters the file in one statement. The INSERT takes the job's row
// from the UPDATE's RETURNING, so for an unknown job neither is written and no error comes back.
// Writing over a known path replaces its job, bytes and time and empties its facts, which
// described the former bytes.
Error PostgresLedger::recordOutput(const std::string& baseURL, const std::string& jobID,
                                   const std::string& path, const Content& bytes) {
  const std::string url = clean(baseURL), id = clean(jobID), output = clean(path), time = now();
  return session_->run(false, [&](pq::Connection& db) {
    return errorOf(db.query(
        "WITH j AS (UPDATE tagmend.jobs SET output = $3, updated = $6 "
        "WHERE base_url = $1 AND job_id = $2 RETURNING id) "
        "INSERT INTO tagmend.outputs(path, job, sha256, size, written) "
        "SELECT $3, id, $4, $5, $6 FROM j ON CONFLICT (path) DO UPDATE SET job = EXCLUDED.job, "
        "sha256 = EXCLUDED.sha256, size = EXCLUDED.size, written = EXCLUDED.written, facts = ''",
        {std::string_view(url), std::string_view(id), Bytes{output}, std::string_view(bytes.sha256),
         bytes.size, std::string_view(time)}));
  });
}

// Relies on the odd-looking update in kDocument, which sets the size to the value it already has.
// With DO NOTHING, a known document would return no row, `d` would be empty, and its path would
// silently not be entered. Seeing the same path again just moves `seen` forward. A failure here
// ends uploads.
Error PostgresLedger::recordPath(const Content& content, const std::string& path) {
  const std::string seenAt = clean(path), time = now();
  return session_->run(true, [&](pq::Connection& db) {
    return errorOf(db.query(
        std::string(kDocument) +
            "INSERT INTO tagmend.paths(document, path, seen) SELECT id, $3, $4 FROM d "
            "ON CONFLICT (document, path) DO UPDATE SET seen = EXCLUDED.seen",
        {std::string_view(content.sha256), content.size, Bytes{seenAt}, std::string_view(time)}));
  });
}

// Keeps one row per path, so the last run replaces every column of the one before, also with NULL
// or empty where this run knew less. The job is looked up by service and ID; when none matches,
// the row is entered with a NULL job, and sourceAt then goes by the path instead.
Error PostgresLedger::recordSource(const std::string& baseURL, const SourceRecord& source) {
  const std::string url = clean(baseURL), path = clean(source.path), reason = clean(source.reason),
                    jobID = clean(source.jobID), output = clean(source.output), time = now();
  return session_->run(false, [&](pq::Connection& db) {
    return errorOf(db.query(
        std::string(kDocument) +
            "INSERT INTO tagmend.sources(path, state, reason, document, job, output, time) "
            "VALUES ($3, $4, $5, (SELECT id FROM d), "
            "(SELECT id FROM tagmend.jobs WHERE base_url = $6 AND job_id = $7), $8, $9) "
            "ON CONFLICT (path) DO UPDATE SET state = EXCLUDED.state, reason = EXCLUDED.reason, "
            "document = EXCLUDED.document, job = EXCLUDED.job, output = EXCLUDED.output, "
            "time = EXCLUDED.time",
        {shaOf(source.content), sizeOf(source.content), Bytes{path},
         std::string_view(sourceStateName(source.state)), Bytes{reason}, std::string_view(url),
         std::string_view(jobID), Bytes{output}, std::string_view(time)}));
  });
}

// Makes the document when it is not known yet, so a file can be read locally before it is ever
// sent. Newer facts replace older ones, whereas copyIn fills them in only where there are none.
Error PostgresLedger::recordFacts(const Content& content, const std::string& facts) {
  const std::string text = clean(facts);
  return session_->run(false, [&](pq::Connection& db) {
    return errorOf(
        db.query("INSERT INTO tagmend.documents(sha256, size, facts) VALUES ($1, $2, $3) "
                 "ON CONFLICT (sha256, size) DO UPDATE SET facts = EXCLUDED.facts",
                 {std::string_view(content.sha256), content.size, std::string_view(text)}));
  });
}

// Does nothing for a path that has no entry in outputs, so recordOutput must come first. It must
// also come before because it empties the facts each time it replaces an entry.
Error PostgresLedger::recordOutputFacts(const std::string& path, const std::string& facts) {
  const std::string output = clean(path), text = clean(facts);
  return session_->run(false, [&](pq::Connection& db) {
    return errorOf(db.query("UPDATE tagmend.outputs SET facts = $2 WHERE path = $1",
                            {Bytes{output}, std::string_view(text)}));
  });
}

namespace {

// What the selection of an output holds, in the order of readTeamOutput.
constexpr std::string_view kTeamOutputColumns =
    "o.path, j.base_url, j.job_id, d.size, d.sha256, o.size, o.sha256, o.written";

// The indexes follow kTeamOutputColumns. Columns 3 and 4 describe the document the job was made
// from and may be NULL; columns 5 and 6 describe the written file itself.
Output readTeamOutput(const Rows& rows, int row) {
  Output made;
  made.path = rows.text(row, 0);
  made.baseURL = rows.text(row, 1);
  made.jobID = rows.text(row, 2);
  if (!rows.isNull(row, 3)) made.source = Content{rows.integer(row, 3), rows.text(row, 4)};
  made.bytes = Content{rows.integer(row, 5), rows.text(row, 6)};
  made.written = rows.text(row, 7);
  return made;
}

}  // namespace

// The job is joined strictly, since an output always refers to one, but the document loosely,
// since a job may have been entered without content; a strict join there would hide such an
// output. No row gives an empty optional, not an error.
Result<std::optional<Output>> PostgresLedger::outputAt(const std::string& path) {
  const std::string output = clean(path);
  std::optional<Output> found;
  Error err = session_->run(false, [&](pq::Connection& db) -> Error {
    Result<Rows> rows =
        db.query("SELECT " + std::string(kTeamOutputColumns) +
                     " FROM tagmend.outputs o JOIN tagmend.jobs j ON j.id = o.job "
                     "LEFT JOIN tagmend.documents d ON d.id = j.document WHERE o.path = $1",
                 {Bytes{output}});
    if (!rows) return rows.error();
    if (rows->count() > 0) found = readTeamOutput(*rows, 0);
    return {};
  });
  if (err) return err;
  return found;
}

Result<std::optional<Output>> PostgresLedger::outputWithBytes(
    const Content& bytes, const std::optional<Content>& source) {
  std::optional<Output> found;
  // Bytes without a SHA-256 identify nothing, so the answer is "none" without asking the server.
  if (bytes.sha256.empty()) return found;
  Error err = session_->run(false, [&](pq::Connection& db) -> Error {
    // The first sort key is true for an output made from `source`. A job without a document would
    // give NULL there, which PostgreSQL sorts first in descending order, so coalesce turns it into
    // false. With no source known, a size of -1 is bound, which no file has, and the time written
    // decides.
    Result<Rows> rows =
        db.query("SELECT " + std::string(kTeamOutputColumns) +
                     " FROM tagmend.outputs o JOIN tagmend.jobs j ON j.id = o.job "
                     "LEFT JOIN tagmend.documents d ON d.id = j.document "
                     "WHERE o.sha256 = $1 AND o.size = $2 "
                     "ORDER BY coalesce(d.sha256 = $3 AND d.size = $4, false) DESC, o.written DESC "
                     "LIMIT 1",
                 {std::string_view(bytes.sha256), bytes.size,
                  std::string_view(source ? source->sha256 : std::string()),
                  source ? source->size : std::int64_t{-1}});
    if (!rows) return rows.error();
    if (rows->count() > 0) found = readTeamOutput(*rows, 0);
    return {};
  });
  if (err) return err;
  return found;
}

// Two look-ups on one connection: the record of the last run by path, then a job. The record
// carries the path as the caller gave it, while the search uses the redacted one.
Result<SourceView> PostgresLedger::sourceAt(const std::string& baseURL, const std::string& path) {
  const std::string at = clean(path), url = clean(baseURL);
  SourceView view;
  Error err = session_->run(false, [&](pq::Connection& db) -> Error {
    Result<Rows> record = db.query(
        "SELECT s.state, s.reason, d.size, d.sha256, j.job_id, s.output, s.time, s.job "
        "FROM tagmend.sources s LEFT JOIN tagmend.documents d ON d.id = s.document "
        "LEFT JOIN tagmend.jobs j ON j.id = s.job WHERE s.path = $1",
        {Bytes{at}});
    if (!record) return record.error();
    Bound job;
    if (record->count() > 0) {
      SourceRecord found;
      found.path = path;
      const std::string state = record->text(0, 0);
      // The state is stored by its name, so it is turned back by comparing with the name of each
      // enumerator. A state added to the enum must be added to this list too.
      for (SourceState each : {SourceState::kFixed, SourceState::kReview, SourceState::kFailed,
                               SourceState::kRefused, SourceState::kSkipped, SourceState::kForeign,
                               SourceState::kHeld, SourceState::kStale, SourceState::kNotStarted}) {
        if (state == sourceStateName(each)) found.state = each;
      }
      found.reason = record->text(0, 1);
      if (!record->isNull(0, 2)) found.content = Content{record->integer(0, 2), record->text(0, 3)};
      found.jobID = record->text(0, 4);
      found.output = record->text(0, 5);
      found.time = record->text(0, 6);
      if (!record->isNull(0, 7)) job = record->integer(0, 7);
      view.record = std::move(found);
    }
    // The record's job, or the job sent last for the content seen at this path.
    Result<Rows> rows =
        view.record && !record->isNull(0, 7)
            ? db.query("SELECT " + std::string(kTeamJobColumns) +
                           " FROM tagmend.jobs j LEFT JOIN tagmend.documents d "
                           "ON d.id = j.document WHERE j.id = $1",
                       {job})
            : db.query("SELECT " + std::string(kTeamJobColumns) +
                           " FROM tagmend.paths p JOIN tagmend.jobs j ON j.document = p.document "
                           "LEFT JOIN tagmend.documents d ON d.id = j.document "
                           "WHERE p.path = $1 AND j.base_url = $2 "
                           "ORDER BY p.seen DESC, j.sent DESC LIMIT 1",
                       {Bytes{at}, std::string_view(url)});
    if (!rows) return rows.error();
    if (rows->count() > 0) view.job = readTeamJob(*rows, 0);
    return {};
  });
  if (err) return err;
  return view;
}

// Finds what was already paid for a content. It is ordered by `sent`, a sequence the server hands
// out, so clocks that differ between machines do not affect which job is last. A failed look-up
// ends uploads: not knowing whether the content was sent is no reason to send it.
Result<std::optional<Job>> PostgresLedger::latest(const std::string& baseURL,
                                                  const Content& content) {
  const std::string url = clean(baseURL);
  std::optional<Job> found;
  Error err = session_->run(true, [&](pq::Connection& db) -> Error {
    Result<Rows> rows =
        db.query("SELECT " + std::string(kTeamJobColumns) +
                     " FROM tagmend.documents d JOIN tagmend.jobs j ON j.document = d.id "
                     "WHERE d.sha256 = $1 AND d.size = $2 AND j.base_url = $3 "
                     "ORDER BY j.sent DESC LIMIT 1",
                 {std::string_view(content.sha256), content.size, std::string_view(url)});
    if (!rows) return rows.error();
    if (rows->count() > 0) found = readTeamJob(*rows, 0);
    return {};
  });
  if (err) return err;
  return found;
}

// Keeps one pooled connection and an open transaction for the whole listing, and `each` runs
// inside it. A callback that calls the ledger borrows a second connection, and a slow one leaves
// fewer for the other workers.
Error PostgresLedger::eachJob(
    const JobQuery& query,
    const std::function<bool(const Job&, const std::vector<std::string>&)>& each) {
  // The conditions name their values by position; only the number of statuses shapes the
  // text.
  std::string where = " WHERE true";
  if (query.unfinished) {
    where += " AND j.status NOT IN ('completed', 'failed', 'needs_human_review')";
  }
  // $1 is always the time and $2 always the limit, whether or not the text names them, so the
  // statuses can start at $3.
  if (!query.since.empty()) where += " AND j.submitted >= $1";
  std::vector<std::string> statuses;
  if (!query.statuses.empty()) {
    where += " AND j.status IN (";
    for (std::size_t i = 0; i < query.statuses.size(); ++i) {
      where += (i == 0 ? "$" : ", $") + std::to_string(i + 3);
      // The listing's word "unknown" stands for the empty status, which is what a job has in the
      // table while none has been read.
      statuses.push_back(query.statuses[i] == "unknown" ? "" : query.statuses[i]);
    }
    where += ")";
  }
  // Every value is bound, with its type: those the text does not name are left unused.
  std::vector<Bound> values = {std::string_view(query.since),
                               query.limit >= 0 ? Bound(query.limit) : Bound()};
  for (const std::string& status : statuses) values.emplace_back(std::string_view(status));
  if (!query.jobID.empty()) {
    // The positions follow from how many values are bound so far. With two statuses, $3 and $4,
    // four values are in the list, so the service becomes $5 and the job's ID $6.
    const std::size_t at = values.size() + 1;
    where +=
        " AND j.base_url = $" + std::to_string(at) + " AND j.job_id = $" + std::to_string(at + 1);
    values.emplace_back(std::string_view(query.baseURL));
    values.emplace_back(std::string_view(query.jobID));
  }
  return session_->run(false, [&](pq::Connection& db) {
    // A cursor reads the listing a page at a time.
    return transaction(db, false, [&]() -> Error {
      // The order by time and then row ID is a full one, so jobs entered within the same second
      // keep a fixed order. The cursor works on the rows as they were when it was declared; jobs
      // entered during the listing do not appear in it. It lives as long as the transaction.
      if (Error err = errorOf(db.query(
              "DECLARE listing NO SCROLL CURSOR FOR SELECT " + std::string(kTeamJobColumns) +
                  " FROM tagmend.jobs j LEFT JOIN tagmend.documents d ON d.id = j.document" +
                  where + " ORDER BY j.submitted DESC, j.id DESC LIMIT $2::bigint",
              values))) {
        return err;
      }
      const std::string fetch = "FETCH " + std::to_string(kListingPage) + " FROM listing";
      for (;;) {
        Result<Rows> page = db.query(fetch);
        if (!page) return page.error();
        const int count = page->count();
        // The paths of the page's documents, in one query.
        std::string in;
        std::vector<Bound> documents;
        for (int row = 0; row < count; ++row) {
          // Such a job has no document and so no paths. Placeholders are numbered by the documents
          // gathered, not by row: with documents in rows 0 and 2 alone, the text is "$1, $2". Two
          // jobs of one document name it twice, which IN allows.
          if (page->isNull(row, 13)) continue;
          in += (documents.empty() ? "$" : ", $") + std::to_string(documents.size() + 1);
          documents.emplace_back(page->integer(row, 13));
        }
        std::map<std::int64_t, std::vector<std::string>> seen;
        // An empty IN () is a syntax error in PostgreSQL, so a page without documents skips the
        // query.
        if (!documents.empty()) {
          Result<Rows> paths = db.query(
              "SELECT document, path FROM tagmend.paths WHERE document "
              "IN (" +
                  in + ") ORDER BY document, path",
              documents);
          if (!paths) return paths.error();
          for (int row = 0; row < paths->count(); ++row) {
            seen[paths->integer(row, 0)].push_back(paths->text(row, 1));
          }
        }
        const std::vector<std::string> none;
        for (int row = 0; row < count; ++row) {
          auto it = page->isNull(row, 13) ? seen.end() : seen.find(page->integer(row, 13));
          // Stopping early is a success: the transaction commits, which also closes the cursor.
          if (!each(readTeamJob(*page, row), it == seen.end() ? none : it->second)) return {};
        }
        // A page that is not full is the last. 450 jobs come as 200, 200 and 50; exactly 400 need
        // a third fetch, which returns none and ends the loop.
        if (count < kListingPage) return {};
      }
    });
  });
}

// Null means that someone else holds the content, an error that claims cannot be made. The key is
// claimKey's 64 bits taken as signed, since PostgreSQL's lock keys are bigint: keys with the top
// bit set become negative but stay distinct.
Result<std::unique_ptr<Claim>> PostgresLedger::tryClaim(const std::string& baseURL,
                                                        const Content& content) {
  const auto key = static_cast<std::int64_t>(claimKey(baseURL, content));
  if (Error refused = session_->refusal()) return refused;
  std::lock_guard<std::mutex> guard(session_->claimsMu);
  // The server lets a session take its own lock again: the workers of this run are kept
  // apart here.
  if (session_->claimed.count(key) > 0) return std::unique_ptr<Claim>();
  // The form that does not wait. A waiting lock would keep claimsMu, and the destructors that let
  // claims go need that mutex.
  Result<Rows> taken = session_->claims.query("SELECT pg_try_advisory_lock($1)", {key});
  // Fatal: without the lock nothing keeps two machines from sending the same content at once.
  if (!taken) return session_->note(taken.error(), true);
  if (taken->count() != 1 || taken->integer(0, 0) == 0) return std::unique_ptr<Claim>();
  // Entered only after the server granted the lock, so a refused or failed attempt leaves no key
  // behind that would block this run's later tries.
  session_->claimed.insert(key);
  return std::unique_ptr<Claim>(std::make_unique<LockClaim>(session_, key));
}

// Merges this machine's SQLite ledger into the team ledger, once for each team ledger, told apart
// by its identity. Returns true when it copied and false when that had been done before. Row IDs
// are not carried over, as each database numbers its own; rows are matched by content, by service
// and job ID, or by path.
Result<bool> PostgresLedger::copyIn(SqliteLedger& local) {
  Result<bool> copied = local.copiedInto(identity());
  if (!copied) return copied.error();
  if (*copied) return false;
  Error err = session_->run(false, [&](pq::Connection& db) {
    return local.read([&](sql::Database& from) -> Error {
      // One transaction for all five tables, so an error in any row undoes the whole copy. The
      // order matters: documents come before the jobs, paths and sources that look them up, and
      // jobs before the outputs and sources that refer to them.
      return transaction(db, true, [&]() -> Error {
        // Each table in turn, every row bound by what it is known by in both ledgers.
        auto each = [&](std::string_view select, const std::function<Error(sql::Statement&)>& row) {
          Result<sql::Statement> statement = from.prepare(select);
          if (!statement) return statement.error();
          for (;;) {
            Result<bool> more = statement->step();
            if (!more) return more.error();
            if (!*more) return Error();
            if (Error failed = row(*statement)) return failed;
          }
        };
        auto run = [&](std::string_view sql, std::initializer_list<Bound> values) {
          Result<Rows> done = db.query(sql, values);
          return done ? Error() : done.error();
        };
        if (Error failed =
                each("SELECT sha256, size, facts FROM documents", [&](sql::Statement& r) {
                  const std::string sha = r.text(0), facts = clean(r.text(2));
                  return run(
                      "INSERT INTO tagmend.documents(sha256, size, facts) VALUES ($1, $2, $3) "
                      "ON CONFLICT (sha256, size) DO UPDATE SET facts = EXCLUDED.facts "
                      "WHERE documents.facts = ''",
                      {std::string_view(sha), r.integer(1), std::string_view(facts)});
                })) {
          return failed;
        }
        // In the order they were sent, so that the last one sent stays the last.
        if (Error failed = each(
                "SELECT j.base_url, j.job_id, d.sha256, d.size, j.input, j.submitted, j.updated, "
                "j.status, j.output, j.pages, j.error, j.verification, j.credit_returned "
                "FROM jobs j LEFT JOIN documents d ON d.id = j.document ORDER BY j.sent",
                [&](sql::Statement& r) {
                  const std::string url = clean(r.text(0)), id = clean(r.text(1)), sha = r.text(2),
                                    input = clean(r.text(4)), submitted = r.text(5),
                                    updated = r.text(6), status = clean(r.text(7)),
                                    output = clean(r.text(8)), error = clean(r.text(10)),
                                    verification = clean(r.text(11));
                  return run(
                      "INSERT INTO tagmend.jobs(base_url, job_id, document, input, submitted, "
                      "updated, sent, status, output, pages, error, verification, "
                      "credit_returned) VALUES ($1, $2, (SELECT id FROM tagmend.documents "
                      "WHERE sha256 = $3::text AND size = $4::bigint), $5, $6, $7, "
                      "nextval('tagmend.sent'), $8, $9, $10, $11, $12, $13) "
                      "ON CONFLICT (base_url, job_id) DO UPDATE SET "
                      "document = coalesce(jobs.document, EXCLUDED.document), "
                      "input = EXCLUDED.input, updated = EXCLUDED.updated, "
                      "status = EXCLUDED.status, output = EXCLUDED.output, pages = EXCLUDED.pages, "
                      "error = EXCLUDED.error, verification = EXCLUDED.verification, "
                      "credit_returned = EXCLUDED.credit_returned "
                      "WHERE jobs.updated < EXCLUDED.updated",
                      {std::string_view(url), std::string_view(id),
                       r.isNull(2) ? Bound() : Bound(std::string_view(sha)),
                       r.isNull(3) ? Bound() : Bound(r.integer(3)), Bytes{input},
                       std::string_view(submitted), std::string_view(updated),
                       std::string_view(status), Bytes{output}, r.integer(9), Bytes{error},
                       std::string_view(verification), r.integer(12)});
                })) {
          return failed;
        }
        if (Error failed = each(
                "SELECT d.sha256, d.size, p.path, p.seen FROM paths p "
                "JOIN documents d ON d.id = p.document",
                [&](sql::Statement& r) {
                  // Of two times at which a path was seen with the same content, the later one
                  // stays, since sourceAt picks the content by it.
                  const std::string sha = r.text(0), path = clean(r.text(2)), seen = r.text(3);
                  return run(
                      "INSERT INTO tagmend.paths(document, path, seen) SELECT id, $3, $4 "
                      "FROM tagmend.documents WHERE sha256 = $1 AND size = $2 "
                      "ON CONFLICT (document, path) DO UPDATE SET "
                      "seen = greatest(paths.seen, EXCLUDED.seen)",
                      {std::string_view(sha), r.integer(1), Bytes{path}, std::string_view(seen)});
                })) {
          return failed;
        }
        if (Error failed =
                each("SELECT o.path, j.base_url, j.job_id, o.sha256, o.size, o.written, o.facts "
                     "FROM outputs o JOIN jobs j ON j.id = o.job",
                     [&](sql::Statement& r) {
                       // The job is found again by service and ID among the rows copied above. An
                       // output that is in both ledgers is replaced only by one written later.
                       const std::string path = clean(r.text(0)), url = clean(r.text(1)),
                                         id = clean(r.text(2)), sha = r.text(3),
                                         written = r.text(5), facts = clean(r.text(6));
                       return run(
                           "INSERT INTO tagmend.outputs(path, job, sha256, size, written, facts) "
                           "SELECT $1, id, $4, $5, $6, $7 FROM tagmend.jobs "
                           "WHERE base_url = $2 AND job_id = $3 "
                           "ON CONFLICT (path) DO UPDATE SET job = EXCLUDED.job, "
                           "sha256 = EXCLUDED.sha256, size = EXCLUDED.size, "
                           "written = EXCLUDED.written, facts = EXCLUDED.facts "
                           "WHERE outputs.written < EXCLUDED.written",
                           {Bytes{path}, std::string_view(url), std::string_view(id),
                            std::string_view(sha), r.integer(4), std::string_view(written),
                            std::string_view(facts)});
                     })) {
          return failed;
        }
        // The last step, and its error or success is that of the whole transaction. A source may
        // lack a document or a job; NULL is bound for them, the sub-selects find nothing and the
        // columns stay NULL. The later run's record wins.
        return each(
            "SELECT s.path, s.state, s.reason, d.sha256, d.size, j.base_url, j.job_id, s.output, "
            "s.time FROM sources s LEFT JOIN documents d ON d.id = s.document "
            "LEFT JOIN jobs j ON j.id = s.job",
            [&](sql::Statement& r) {
              const std::string path = clean(r.text(0)), state = r.text(1),
                                reason = clean(r.text(2)), sha = r.text(3), url = clean(r.text(5)),
                                id = clean(r.text(6)), output = clean(r.text(7)), time = r.text(8);
              return run(
                  "INSERT INTO tagmend.sources(path, state, reason, document, job, output, time) "
                  "VALUES ($1, $2, $3, (SELECT id FROM tagmend.documents "
                  "WHERE sha256 = $4::text AND size = $5::bigint), (SELECT id FROM tagmend.jobs "
                  "WHERE base_url = $6::text AND job_id = $7::text), $8, $9) "
                  "ON CONFLICT (path) DO UPDATE SET state = EXCLUDED.state, "
                  "reason = EXCLUDED.reason, document = EXCLUDED.document, job = EXCLUDED.job, "
                  "output = EXCLUDED.output, time = EXCLUDED.time "
                  "WHERE sources.time < EXCLUDED.time",
                  {Bytes{path}, std::string_view(state), Bytes{reason},
                   r.isNull(3) ? Bound() : Bound(std::string_view(sha)),
                   r.isNull(4) ? Bound() : Bound(r.integer(4)),
                   r.isNull(5) ? Bound() : Bound(std::string_view(url)),
                   r.isNull(6) ? Bound() : Bound(std::string_view(id)), Bytes{output},
                   std::string_view(time)});
            });
      });
    });
  });
  // The copy is noted in the local ledger only once the server has committed it. The other way
  // round, a run stopped in between would leave the copy marked as done with nothing copied.
  if (err) return err;
  // Should this fail, the next run copies again: what is copied twice comes to the same.
  if (Error noted = local.noteCopied(identity())) return noted;
  return true;
}

}  // namespace ledger
