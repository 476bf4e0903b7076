/*
 * Keeps the record of jobs, documents, paths, outputs and sources in one SQLite database that
 * several runs may share. Opening checks what the file is, sets up the connection, brings the
 * schema up to date and then imports an older line-based ledger if there is one. Recording methods
 * prepare their texts and time first, then write inside a transaction guarded by the object's
 * mutex, a lock file and SQLite's own write lock. Queries take the same mutex and hold it while a
 * caller's callback runs, so callbacks must not call back into methods that lock it. Claims on
 * contents use the lock file alone.
 */
#include "ledger/sqlite_ledger.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/redact.h"
#include "ledger/jsonl.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/whole_file.h"

namespace ledger {
namespace {

using base::Error;
using base::Result;
using sql::Statement;

// The database says it is a ledger of this program's: "tgmd".
constexpr std::int64_t kApplicationID = 0x74676D64;

// The bytes of the lock file: writers hold the first for the moment of a transaction; each
// content's claim is one byte from kFirstClaim on.
constexpr std::int64_t kWriteByte = 0;
// Claims start past the writers' byte, so holding a claim for a long time does not block a
// transaction.
constexpr std::int64_t kFirstClaim = 2;
// The largest claim offset is 2 + 2^62 - 1, which still fits the signed 64-bit offset the lock
// call takes.
constexpr std::uint64_t kClaimRange = std::uint64_t{1} << 62;

// The schema, one step per version: step N makes version N + 1 of version N.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE documents(
  id INTEGER PRIMARY KEY,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  UNIQUE(sha256, size));
CREATE TABLE jobs(
  id INTEGER PRIMARY KEY,
  base_url TEXT NOT NULL,
  job_id TEXT NOT NULL,
  document INTEGER REFERENCES documents(id),
  input TEXT NOT NULL DEFAULT '',
  submitted TEXT NOT NULL,
  updated TEXT NOT NULL,
  sent INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT '',
  output TEXT NOT NULL DEFAULT '',
  pages INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  verification TEXT NOT NULL DEFAULT '',
  credit_returned INTEGER NOT NULL DEFAULT 0,
  UNIQUE(base_url, job_id));
CREATE INDEX jobs_of_document ON jobs(document, base_url, sent);
CREATE INDEX jobs_by_sent ON jobs(sent);
CREATE INDEX jobs_by_time ON jobs(submitted, id);
CREATE INDEX jobs_unfinished ON jobs(submitted, id)
  WHERE status NOT IN ('completed', 'failed', 'needs_human_review');
CREATE TABLE paths(
  document INTEGER NOT NULL REFERENCES documents(id),
  path TEXT NOT NULL,
  seen TEXT NOT NULL,
  PRIMARY KEY(document, path)) WITHOUT ROWID;
CREATE INDEX paths_by_path ON paths(path);
CREATE TABLE outputs(
  path TEXT PRIMARY KEY,
  job INTEGER NOT NULL REFERENCES jobs(id),
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  written TEXT NOT NULL);
CREATE INDEX outputs_of_job ON outputs(job);
)sql",
    R"sql(
ALTER TABLE documents ADD COLUMN facts TEXT NOT NULL DEFAULT '';
ALTER TABLE outputs ADD COLUMN facts TEXT NOT NULL DEFAULT '';
CREATE TABLE sources(
  path TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  document INTEGER REFERENCES documents(id),
  job INTEGER REFERENCES jobs(id),
  output TEXT NOT NULL DEFAULT '',
  time TEXT NOT NULL);
)sql",
    R"sql(
CREATE INDEX outputs_by_bytes ON outputs(sha256, size);
)sql",
    R"sql(
CREATE TABLE copies(
  ledger TEXT PRIMARY KEY,
  time TEXT NOT NULL);
)sql",
};
// A new step must come with a raised kSchemaVersion, and the other way round, or the build stops.
// Steps already released must stay as they are, since existing files have run them and will not
// run them again.
static_assert(std::size(kMigrations) == kSchemaVersion);

// What a query of jobs selects, in this order (readJob).
constexpr std::string_view kJobColumns =
    "j.base_url, j.job_id, j.submitted, j.updated, j.status, j.input, j.output, j.pages, "
    "j.error, j.verification, j.credit_returned, d.size, d.sha256, j.document";

// The indexes follow kJobColumns, so both change together. Column 13, the document's id, is not
// read here; eachJob uses it to find the paths.
Job readJob(const Statement& row) {
  Job job;
  job.baseURL = row.text(0);
  job.jobID = row.text(1);
  job.submitted = row.text(2);
  job.updated = row.text(3);
  job.status = row.text(4);
  job.input = row.text(5);
  job.output = row.text(6);
  job.pages = row.integer(7);
  job.error = row.text(8);
  job.verification = row.text(9);
  job.creditReturned = row.integer(10) != 0;
  // The size is NULL when the outer join found no document, and the job then has no content, as
  // opposed to a content of size 0.
  if (!row.isNull(11)) job.content = Content{row.integer(11), row.text(12)};
  return job;
}

// A claim held as a lock on one byte of the lock file.
class ByteClaim : public Claim {
 public:
  explicit ByteClaim(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}

 private:
  // The claim lasts as long as this lock object, so dropping the Claim gives the byte back.
  std::unique_ptr<platform::FileLock> lock_;
};

// The whole number the single row of a query holds.
Result<std::int64_t> single(sql::Database& db, std::string_view query) {
  Result<Statement> statement = db.prepare(query);
  if (!statement) return statement.error();
  Result<bool> row = statement->step();
  if (!row) return row.error();
  return *row ? statement->integer(0) : 0;
}

// A file made by a newer version gets a plain error without this code, which keeps the two cases
// apart for whoever reads the facts.
Error notALedger(const std::string& path, std::string_view why) {
  base::Facts facts;
  facts.databaseCode = 26;  // SQLITE_NOTADB: moved aside and begun anew
  return Error("ledger " + path + ": " + std::string(why), facts);
}

}  // namespace

SqliteFiles filesIn(const std::string& dir) {
  return {platform::joinPath(dir, kDatabaseFile), platform::joinPath(dir, kLockFile),
          platform::joinPath(dir, kOldLedgerFile)};
}

// The empty third name means there is no old ledger to import, and importOldLedger returns at
// once.
SqliteFiles filesOf(const std::string& path) { return {path, path + kLockSuffix, ""}; }

SqliteLedger::SqliteLedger(platform::Platform& os, SqliteFiles files, std::string apiKey,
                           sql::Database db)
    : os_(os), files_(std::move(files)), key_(std::move(apiKey)), db_(std::move(db)) {}

Result<std::unique_ptr<SqliteLedger>> SqliteLedger::open(platform::Platform& os,
                                                         const SqliteFiles& files,
                                                         const std::string& apiKey) {
  const std::string& path = files.database;
  // Runs started together open the file one at a time, as writers: SQLite answers a second
  // connection's change to the write-ahead log at once with "database is locked", without
  // waiting, while the first makes the file.
  std::unique_ptr<platform::FileLock> opening;
  // A lock that cannot be had is no failure here: the opening goes on, with only SQLite's own
  // locking between the runs.
  if (Result<std::unique_ptr<platform::FileLock>> lock =
          os.files.lock(files.lock, kWriteByte, false)) {
    opening = std::move(*lock);
  }
  Result<sql::Database> db = sql::Database::open(path, true);
  if (!db) return db.error();
  // What the file is, read in one snapshot before anything is changed in it: another run may
  // be making it at this moment.
  std::int64_t application = 0, version = 0, tables = 0;
  {
    // One statement reads all three values so that they belong together. The block ends its life,
    // and with it its read, before the journal mode is changed below, which SQLite refuses while
    // another statement is active.
    Result<Statement> what = db->prepare(
        "SELECT (SELECT application_id FROM pragma_application_id), "
        "(SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)");
    if (!what) return what.error();
    Result<bool> row = what->step();
    if (!row) return row.error();
    if (*row) {
      application = what->integer(0);
      version = what->integer(1);
      tables = what->integer(2);
    }
  }
  // A new file reads as application 0 with no tables and is accepted. Application 0 with tables is
  // someone else's database, as is any other number, and is left unchanged.
  if (application != kApplicationID && (application != 0 || tables > 0)) {
    return notALedger(path, "not a ledger of tagmend");
  }
  if (version > kSchemaVersion) {
    return Error("ledger " + path + ": made by a newer version of tagmend");
  }
  // WAL mode is stored in the file, but the other three settings belong to the connection and must
  // be made at each opening. They come before any transaction, since SQLite ignores a change of
  // foreign_keys inside one.
  for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                              "PRAGMA foreign_keys = ON", "PRAGMA trusted_schema = OFF"}) {
    if (Error err = db->exec(setting)) return err;
  }
  // The writers' lock again from here, each write taking it anew.
  opening.reset();
  // From here the ledger owns the connection. The opening lock had to go first, because migrate
  // takes the same byte through a lock of its own.
  auto ledger = std::make_unique<SqliteLedger>(os, files, apiKey, std::move(*db));
  if (Error err = ledger->migrate()) return err;
  // The database and its log are the user's alone, whatever the mask the run was started with.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    // The log files may not exist at this moment, and a name that is no regular file is passed
    // over. A failure to narrow the rights does not stop the opening.
    base::Result<platform::PathFacts> facts = os.files.inspect(file);
    if (facts && facts->exists && facts->regular) (void)os.files.makePrivate(file);
  }
  if (Error err = ledger->importOldLedger()) return err;
  return ledger;
}

// Runs the callback between BEGIN and COMMIT, and rolls everything back if it or the commit fails.
// The mutex is held throughout and is not recursive, so the callback may use db_ and documentID
// but not another recording or reading method.
Error SqliteLedger::transaction(bool durable, const std::function<Error()>& write) {
  std::lock_guard<std::mutex> guard(mu_);
  // The held read has a transaction open on this same connection, and SQLite does not nest them.
  if (reading_) return Error("ledger: nothing is written while its reads are held");
  // Writers wait for each other here, blocked rather than polling; should the lock file not
  // serve, SQLite's own lock still keeps them apart.
  base::Result<std::unique_ptr<platform::FileLock>> lock =
      os_.files.lock(files_.lock, kWriteByte, false);
  // SQLite does not change this setting inside a transaction, so it is raised before BEGIN. In WAL
  // mode FULL syncs the log at each commit; under NORMAL a power cut may lose the latest commits,
  // though the database stays consistent.
  if (durable) {
    if (Error err = db_.exec("PRAGMA synchronous = FULL")) return err;
  }
  // IMMEDIATE takes the write lock at the start. What the callback reads, such as the highest sent
  // number, then cannot be changed by another run before it writes.
  Error err = db_.exec("BEGIN IMMEDIATE");
  if (!err) {
    err = write();
    if (!err) err = db_.exec("COMMIT");
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
    // rollback's own result is dropped so that the first error is the one reported.
    if (err) (void)db_.exec("ROLLBACK");
  }
  // Put back on failure as well, or later writes that did not ask for durability would pay for it.
  if (durable) (void)db_.exec("PRAGMA synchronous = NORMAL");
  return err;
}

Error SqliteLedger::migrate() {
  Result<std::int64_t> version = single(db_, "PRAGMA user_version");
  if (!version) return version.error();
  // The usual case, a current schema, ends here without taking the writers' lock.
  if (*version == kSchemaVersion) return {};
  return transaction(true, [&]() -> Error {
    // Another run may have made it meanwhile.
    Result<std::int64_t> now = single(db_, "PRAGMA user_version");
    if (!now) return now.error();
    if (*now > kSchemaVersion) {
      return Error("ledger " + db_.path() + ": made by a newer version of tagmend");
    }
    if (*now == kSchemaVersion) return {};
    // A file at version 2 runs kMigrations[2] and then kMigrations[3], which brings it to version
    // 4. A new file starts at 0 and runs all of them.
    for (std::int64_t step = *now; step < kSchemaVersion; ++step) {
      if (Error err = db_.exec(kMigrations[step])) return err;
    }
    // Stamped in the same transaction as the steps, so a failure leaves the old version number
    // along with the old tables, and the next opening starts again from there.
    const std::string stamp = "PRAGMA application_id = " + std::to_string(kApplicationID) +
                              "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
    return db_.exec(stamp.c_str());
  });
}

// Texts pass through here before they are stored, to keep the API key out of the database. Lookups
// such as latest and outputAt clean their arguments the same way, since otherwise a text that held
// the key would not match its stored form.
std::string SqliteLedger::clean(const std::string& text) const { return base::redact(text, key_); }

// The queries compare and sort these times as text, so the format has to sort in time order.
std::string SqliteLedger::now() const { return ledgerTime(os_.clock.wallNow()); }

// Finds the row for a content, making it if need be; digest and size together identify it. The id
// is read back by a SELECT because an ignored insert leaves no new row id to ask for. It takes no
// lock of its own and is called within a transaction.
Result<std::int64_t> SqliteLedger::documentID(const Content& content) {
  Result<Statement> insert =
      db_.prepare("INSERT OR IGNORE INTO documents(sha256, size) VALUES(?1, ?2)");
  if (!insert) return insert.error();
  if (Error err = insert->bind({content.sha256, content.size})) return err;
  if (Error err = insert->run()) return err;
  Result<Statement> select =
      db_.prepare("SELECT id FROM documents WHERE sha256 = ?1 AND size = ?2");
  if (!select) return select.error();
  if (Error err = select->bind({content.sha256, content.size})) return err;
  Result<bool> row = select->step();
  if (!row) return row.error();
  if (!*row) return Error("ledger " + db_.path() + ": a document went missing");
  return select->integer(0);
}

// Durable, so that a job the service has accepted is still known after a power cut.
Error SqliteLedger::recordAccepted(const std::string& baseURL, const Accepted& accepted) {
  const std::string url = clean(baseURL), jobID = clean(accepted.jobID),
                    status = clean(accepted.status), input = clean(accepted.input), time = now();
  return transaction(true, [&]() -> Error {
    // Stays NULL when the content is not known; the upsert below then keeps the document already
    // recorded.
    sql::Bound document;
    if (accepted.content) {
      Result<std::int64_t> id = documentID(*accepted.content);
      if (!id) return id.error();
      document = *id;
    }
    if (accepted.retry) {
      // Sent again: what it comes to is not known yet; the document it is of stays.
      Result<Statement> update = db_.prepare(
          "UPDATE jobs SET status = ?3, output = '', updated = ?4 "
          "WHERE base_url = ?1 AND job_id = ?2");
      if (!update) return update.error();
      if (Error err = update->bind({url, jobID, status, time})) return err;
      if (Error err = update->run()) return err;
      // No changed row means the ledger does not know the retried job, and it is entered below
      // like a new one. The count must be read before another write replaces it. A retry of a
      // known job keeps its place in the sent order.
      if (db_.changes() > 0) return {};
    }
    // Each new entry gets the next sent number: with 7 the highest so far, the job gets 8. A job
    // accepted again also moves to 8 and loses its output, but keeps its first submitted time, and
    // its input when the new one is empty.
    Result<Statement> insert = db_.prepare(
        "INSERT INTO jobs(base_url, job_id, document, input, submitted, updated, sent, status) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?5, (SELECT coalesce(max(sent), 0) + 1 FROM jobs), ?6) "
        "ON CONFLICT(base_url, job_id) DO UPDATE SET "
        "document = coalesce(excluded.document, document), "
        "input = CASE excluded.input WHEN '' THEN input ELSE excluded.input END, "
        "updated = excluded.updated, sent = excluded.sent, status = excluded.status, "
        "output = ''");
    if (!insert) return insert.error();
    if (Error err = insert->bind({url, jobID, document, input, time, status})) return err;
    if (Error err = insert->run()) return err;
    // A path row needs a document to refer to, so an input without a content is kept in the job
    // alone.
    if (accepted.content && !input.empty()) {
      Result<Statement> path = db_.prepare(
          "INSERT INTO paths(document, path, seen) VALUES(?1, ?2, ?3) "
          "ON CONFLICT(document, path) DO UPDATE SET seen = excluded.seen");
      if (!path) return path.error();
      if (Error err = path->bind({document, input, time})) return err;
      if (Error err = path->run()) return err;
    }
    return {};
  });
}

// Updates a job that is already recorded. For an unknown one the statement matches no row, and the
// call still succeeds without adding anything.
Error SqliteLedger::recordStatus(const std::string& baseURL, const service::JobResponse& job) {
  const std::string url = clean(baseURL), jobID = clean(job.JobID), status = clean(job.Status),
                    error = clean(job.Error), time = now();
  std::string verification;
  if (job.Verification) {
    // A verification that cannot be encoded is stored as an empty text, and the status is recorded
    // all the same.
    base::Result<std::string> text = base::encodeJSON(*job.Verification);
    if (text) verification = clean(*text);
  }
  // The credit counts as returned for exactly these two statuses; any other status sets the column
  // back to 0.
  const bool returned =
      job.Status == service::kStatusFailed || job.Status == service::kStatusNeedsReview;
  return transaction(false, [&]() -> Error {
    Result<Statement> update = db_.prepare(
        "UPDATE jobs SET status = ?3, updated = ?4, pages = ?5, error = ?6, verification = ?7, "
        "credit_returned = ?8 WHERE base_url = ?1 AND job_id = ?2");
    if (!update) return update.error();
    if (Error err = update->bind({url, jobID, status, time, job.Pages, error, verification,
                                  std::int64_t{returned ? 1 : 0}})) {
      return err;
    }
    return update->run();
  });
}

Error SqliteLedger::recordOutput(const std::string& baseURL, const std::string& jobID,
                                 const std::string& path, const Content& bytes) {
  const std::string url = clean(baseURL), id = clean(jobID), output = clean(path), time = now();
  return transaction(false, [&]() -> Error {
    // The row is selected from jobs, so an output of an unknown job is not entered. Replacing the
    // row for a path also empties its facts, which described the earlier bytes; recordOutputFacts
    // therefore has to come after this.
    Result<Statement> insert = db_.prepare(
        "INSERT OR REPLACE INTO outputs(path, job, sha256, size, written) "
        "SELECT ?3, id, ?4, ?5, ?6 FROM jobs WHERE base_url = ?1 AND job_id = ?2");
    if (!insert) return insert.error();
    if (Error err = insert->bind({url, id, output, bytes.sha256, bytes.size, time})) return err;
    if (Error err = insert->run()) return err;
    Result<Statement> update = db_.prepare(
        "UPDATE jobs SET output = ?3, updated = ?4 WHERE base_url = ?1 AND job_id = ?2");
    if (!update) return update.error();
    if (Error err = update->bind({url, id, output, time})) return err;
    return update->run();
  });
}

// Adds one more place where a content was seen. Seeing it there again only moves the time forward,
// which is what sourceAt sorts by when it picks among contents.
Error SqliteLedger::recordPath(const Content& content, const std::string& path) {
  const std::string seenAt = clean(path), time = now();
  return transaction(false, [&]() -> Error {
    Result<std::int64_t> document = documentID(content);
    if (!document) return document.error();
    Result<Statement> insert = db_.prepare(
        "INSERT INTO paths(document, path, seen) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(document, path) DO UPDATE SET seen = excluded.seen");
    if (!insert) return insert.error();
    if (Error err = insert->bind({*document, seenAt, time})) return err;
    return insert->run();
  });
}

Error SqliteLedger::recordSource(const std::string& baseURL, const SourceRecord& source) {
  const std::string url = clean(baseURL), path = clean(source.path), reason = clean(source.reason),
                    jobID = clean(source.jobID), output = clean(source.output), time = now();
  return transaction(false, [&]() -> Error {
    sql::Bound document;
    if (source.content) {
      Result<std::int64_t> id = documentID(*source.content);
      if (!id) return id.error();
      document = *id;
    }
    // One row per path holds just the latest outcome, with earlier values replaced as a whole. The
    // inner SELECT gives NULL when no such job is recorded, so the source is kept without a job.
    Result<Statement> insert = db_.prepare(
        "INSERT OR REPLACE INTO sources(path, state, reason, document, job, output, time) "
        "VALUES(?1, ?2, ?3, ?4, (SELECT id FROM jobs WHERE base_url = ?5 AND job_id = ?6), ?7, "
        "?8)");
    if (!insert) return insert.error();
    if (Error err = insert->bind(
            {path, sourceStateName(source.state), reason, document, url, jobID, output, time})) {
      return err;
    }
    return insert->run();
  });
}

Error SqliteLedger::recordFacts(const Content& content, const std::string& facts) {
  const std::string text = clean(facts);
  return transaction(false, [&]() -> Error {
    // The document's row is made if it is missing, so facts can be stored before any job for the
    // content exists.
    Result<std::int64_t> document = documentID(content);
    if (!document) return document.error();
    Result<Statement> update = db_.prepare("UPDATE documents SET facts = ?2 WHERE id = ?1");
    if (!update) return update.error();
    if (Error err = update->bind({*document, text})) return err;
    return update->run();
  });
}

Error SqliteLedger::recordOutputFacts(const std::string& path, const std::string& facts) {
  const std::string output = clean(path), text = clean(facts);
  return transaction(false, [&]() -> Error {
    // An output that was not recorded first matches no row, and its facts are dropped without an
    // error.
    Result<Statement> update = db_.prepare("UPDATE outputs SET facts = ?2 WHERE path = ?1");
    if (!update) return update.error();
    if (Error err = update->bind({output, text})) return err;
    return update->run();
  });
}

// Keeps one read transaction open so that several queries see the same state. Returns null when a
// hold already exists or BEGIN fails. The hold keeps a reference to the ledger and must be gone
// before it.
std::unique_ptr<ReadHold> SqliteLedger::holdReading() {
  struct Hold : ReadHold {
    explicit Hold(SqliteLedger& ledger) : ledger(ledger) {}
    ~Hold() override {
      // The mutex is free between holdReading and this point, so queries can run during the hold;
      // only transaction is turned away, by reading_.
      std::lock_guard<std::mutex> guard(ledger.mu_);
      (void)ledger.db_.exec("COMMIT");
      ledger.reading_ = false;
    }
    SqliteLedger& ledger;
  };
  std::lock_guard<std::mutex> guard(mu_);
  // A plain BEGIN takes no lock yet: the snapshot dates from the first query after it.
  if (reading_ || db_.exec("BEGIN")) return nullptr;
  reading_ = true;
  return std::make_unique<Hold>(*this);
}

Result<SourceView> SqliteLedger::sourceAt(const std::string& baseURL, const std::string& path) {
  std::lock_guard<std::mutex> guard(mu_);
  SourceView view;
  const std::string at = clean(path);
  Result<Statement> record = db_.prepare(
      "SELECT s.state, s.reason, d.size, d.sha256, j.job_id, s.output, s.time, s.job "
      "FROM sources s LEFT JOIN documents d ON d.id = s.document "
      "LEFT JOIN jobs j ON j.id = s.job WHERE s.path = ?1");
  if (!record) return record.error();
  if (Error err = record->bind({at})) return err;
  Result<bool> row = record->step();
  if (!row) return row.error();
  // Remains NULL when the path has no record or its record names no job, and the lookup then goes
  // by path.
  sql::Bound job;
  if (*row) {
    SourceRecord found;
    found.path = path;
    const std::string state = record->text(0);
    for (SourceState each : {SourceState::kFixed, SourceState::kReview, SourceState::kFailed,
                             SourceState::kRefused, SourceState::kSkipped, SourceState::kForeign,
                             SourceState::kHeld, SourceState::kStale, SourceState::kNotStarted}) {
      // A state name that matches none of these leaves the record's default state in place.
      if (state == sourceStateName(each)) found.state = each;
    }
    found.reason = record->text(1);
    if (!record->isNull(2)) found.content = Content{record->integer(2), record->text(3)};
    found.jobID = record->text(4);
    found.output = record->text(5);
    found.time = record->text(6);
    if (!record->isNull(7)) job = record->integer(7);
    view.record = std::move(found);
  }
  // The record's job, or the job sent last for the content seen at this path.
  Result<Statement> select =
      std::holds_alternative<std::int64_t>(job)
          ? db_.prepare("SELECT " + std::string(kJobColumns) +
                        " FROM jobs j LEFT JOIN documents d ON d.id = j.document WHERE j.id = ?1")
          : db_.prepare("SELECT " + std::string(kJobColumns) +
                        // The path leads: CROSS JOIN keeps SQLite from walking every job of
                        // the service instead.
                        " FROM paths p CROSS JOIN jobs j ON j.document = p.document "
                        "LEFT JOIN documents d ON d.id = j.document "
                        "WHERE p.path = ?2 AND j.base_url = ?3 ORDER BY p.seen DESC, j.sent DESC "
                        "LIMIT 1");
  if (!select) return select.error();
  // One list serves both texts. The lookup by id has no ?2 or ?3, and bindAt lets values for such
  // parameters pass; the lookup by path does not use ?1.
  if (Error err = select->bind({job, at, clean(baseURL)})) return err;
  Result<bool> found = select->step();
  if (!found) return found.error();
  if (*found) view.job = readJob(*select);
  return view;
}

namespace {

// What the selection of an output holds, in the order of kOutputColumns.
constexpr std::string_view kOutputColumns =
    "o.path, j.base_url, j.job_id, d.size, d.sha256, o.size, o.sha256, o.written";

// The indexes follow kOutputColumns, so a change there needs one here. The source is the document
// the job was for, and is absent when the join found none.
Output readOutput(const Statement& row) {
  Output output;
  output.path = row.text(0);
  output.baseURL = row.text(1);
  output.jobID = row.text(2);
  if (!row.isNull(3)) output.source = Content{row.integer(3), row.text(4)};
  output.bytes = Content{row.integer(5), row.text(6)};
  output.written = row.text(7);
  return output;
}

}  // namespace

Result<std::optional<Output>> SqliteLedger::outputAt(const std::string& path) {
  std::lock_guard<std::mutex> guard(mu_);
  Result<Statement> select = db_.prepare(
      "SELECT " + std::string(kOutputColumns) +
      " FROM outputs o JOIN jobs j ON j.id = o.job LEFT JOIN documents d ON d.id = j.document "
      "WHERE o.path = ?1");
  if (!select) return select.error();
  if (Error err = select->bind({clean(path)})) return err;
  Result<bool> row = select->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Output>();
  return std::optional<Output>(readOutput(*select));
}

Result<std::optional<Output>> SqliteLedger::outputWithBytes(const Content& bytes,
                                                            const std::optional<Content>& source) {
  std::lock_guard<std::mutex> guard(mu_);
  // Imported outputs are stored with an empty digest, so a search for one would match files that
  // have nothing in common.
  if (bytes.sha256.empty()) return std::optional<Output>();
  // Several paths can hold the same bytes. Those whose job was for the given source come first,
  // then the latest written. Without a source, the empty digest and size -1 match no document, and
  // the time alone decides.
  Result<Statement> select = db_.prepare(
      "SELECT " + std::string(kOutputColumns) +
      " FROM outputs o JOIN jobs j ON j.id = o.job LEFT JOIN documents d ON d.id = j.document "
      "WHERE o.sha256 = ?1 AND o.size = ?2 "
      "ORDER BY coalesce(d.sha256 = ?3 AND d.size = ?4, 0) DESC, o.written DESC LIMIT 1");
  if (!select) return select.error();
  if (Error err = select->bind({bytes.sha256, bytes.size, source ? source->sha256 : "",
                                source ? source->size : std::int64_t{-1}})) {
    return err;
  }
  Result<bool> row = select->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Output>();
  return std::optional<Output>(readOutput(*select));
}

// The highest sent number decides, not the time, so two jobs submitted within the same instant
// still have an order. Content and service address must both match.
Result<std::optional<Job>> SqliteLedger::latest(const std::string& baseURL,
                                                const Content& content) {
  std::lock_guard<std::mutex> guard(mu_);
  Result<Statement> select = db_.prepare(
      "SELECT " + std::string(kJobColumns) +
      " FROM documents d JOIN jobs j ON j.document = d.id "
      "WHERE d.sha256 = ?1 AND d.size = ?2 AND j.base_url = ?3 ORDER BY j.sent DESC LIMIT 1");
  if (!select) return select.error();
  if (Error err = select->bind({content.sha256, content.size, clean(baseURL)})) return err;
  Result<bool> row = select->step();
  if (!row) return row.error();
  if (!*row) return std::optional<Job>();
  return std::optional<Job>(readJob(*select));
}

Error SqliteLedger::eachJob(
    const JobQuery& query,
    const std::function<bool(const Job&, const std::vector<std::string>&)>& each) {
  std::lock_guard<std::mutex> guard(mu_);
  // The conditions name their values by position; only the number of statuses shapes the
  // text.
  std::string where = " WHERE 1";
  if (query.unfinished) {
    where += " AND j.status NOT IN ('completed', 'failed', 'needs_human_review')";
  }
  if (!query.since.empty()) where += " AND j.submitted >= ?1";
  if (!query.statuses.empty()) {
    where += " AND j.status IN (";
    // Parameters ?1 and ?2 are the earliest time and the limit, so statuses start at ?3. Only
    // numbers made here enter the text, while the statuses themselves are bound.
    for (std::size_t i = 0; i < query.statuses.size(); ++i) {
      where += (i == 0 ? "?" : ", ?") + std::to_string(i + 3);
    }
    where += ")";
  }
  // With two statuses, which take ?3 and ?4, the service address is ?5 and the job id ?6.
  const int jobAt = static_cast<int>(query.statuses.size()) + 3;
  if (!query.jobID.empty()) {
    where += " AND j.base_url = ?" + std::to_string(jobAt) + " AND j.job_id = ?" +
             std::to_string(jobAt + 1);
  }
  Result<Statement> select = db_.prepare("SELECT " + std::string(kJobColumns) +
                                         " FROM jobs j LEFT JOIN documents d ON d.id = j.document" +
                                         where + " ORDER BY j.submitted DESC, j.id DESC LIMIT ?2");
  if (!select) return select.error();
  // A separate statement, bound anew for each job, as the outer one must keep its place among the
  // rows.
  Result<Statement> paths = db_.prepare("SELECT path FROM paths WHERE document = ?1 ORDER BY path");
  if (!paths) return paths.error();
  // Every parameter is bound: those the text does not name are left unused.
  if (Error err = select->bind({query.since, query.limit})) return err;
  for (std::size_t i = 0; i < query.statuses.size(); ++i) {
    // A job whose status is not known is stored with an empty status, which a caller asks for as
    // "unknown".
    const std::string status = query.statuses[i] == "unknown" ? "" : query.statuses[i];
    if (Error err = select->bindAt(static_cast<int>(i + 3), status)) return err;
  }
  if (!query.jobID.empty()) {
    if (Error err = select->bindAt(jobAt, query.baseURL)) return err;
    if (Error err = select->bindAt(jobAt + 1, query.jobID)) return err;
  }
  for (;;) {
    Result<bool> row = select->step();
    if (!row) return row.error();
    if (!*row) return {};
    Job job = readJob(*select);
    std::vector<std::string> seen;
    // A job without a document has no paths to look up and is passed on with an empty list.
    if (!select->isNull(13)) {
      if (Error err = paths->bind({select->integer(13)})) return err;
      for (;;) {
        Result<bool> path = paths->step();
        if (!path) return path.error();
        if (!*path) break;
        seen.push_back(paths->text(0));
      }
    }
    // The caller ends the walk early by returning false, which is not an error. The mutex is held
    // during the call.
    if (!each(job, seen)) return {};
  }
}

// Does not wait: a null claim means another holder has the byte, while an error means the lock
// file itself could not be used.
Result<std::unique_ptr<Claim>> SqliteLedger::tryClaim(const std::string& baseURL,
                                                      const Content& content) {
  platform::Sha256 hash;
  // The line breaks keep the three parts apart, so that the end of one and the start of the next
  // cannot run together into the key of another content.
  const std::string key = baseURL + '\n' + std::to_string(content.size) + '\n' + content.sha256;
  hash.update(key.data(), key.size());
  const std::string digest = hash.hexDigest();
  if (digest.size() < 16) return Error("lock " + files_.lock + ": no digest");
  std::uint64_t spot = 0;
  // Sixteen hex digits fill the 64 bits exactly, hence the length check above.
  std::from_chars(digest.data(), digest.data() + 16, spot, 16);
  // A digest starting 4000000000000005 leaves 5 here and so claims byte 7. Two contents that fall
  // on the same byte would exclude each other, which costs a wait but does not let both claims
  // through.
  spot %= kClaimRange;
  Result<std::unique_ptr<platform::FileLock>> lock =
      os_.files.tryLock(files_.lock, kFirstClaim + static_cast<std::int64_t>(spot), false);
  if (!lock) return lock.error();
  if (!*lock) return std::unique_ptr<Claim>();
  return std::unique_ptr<Claim>(std::make_unique<ByteClaim>(std::move(*lock)));
}

Result<bool> SqliteLedger::copiedInto(const std::string& teamLedger) {
  std::lock_guard<std::mutex> guard(mu_);
  Result<Statement> select = db_.prepare("SELECT 1 FROM copies WHERE ledger = ?1");
  if (!select) return select.error();
  if (Error err = select->bind({teamLedger})) return err;
  // The row's existence is the whole answer; its time is not looked at.
  return select->step();
}

// Noting the same team ledger again replaces the time of its row.
Error SqliteLedger::noteCopied(const std::string& teamLedger) {
  const std::string time = now();
  return transaction(true, [&]() -> Error {
    Result<Statement> insert =
        db_.prepare("INSERT OR REPLACE INTO copies(ledger, time) VALUES(?1, ?2)");
    if (!insert) return insert.error();
    if (Error err = insert->bind({teamLedger, time})) return err;
    return insert->run();
  });
}

// Gives the callback the connection inside one read transaction, so that all its queries see one
// state. The callback must not begin or end a transaction itself, nor call methods of this ledger
// that take the mutex.
Error SqliteLedger::read(const std::function<Error(sql::Database&)>& read) {
  std::lock_guard<std::mutex> guard(mu_);
  if (Error err = db_.exec("BEGIN")) return err;
  Error err = read(db_);
  (void)db_.exec("COMMIT");
  // The callback's error is returned after the transaction has been ended, so the connection is
  // free again either way.
  return err;
}

Error SqliteLedger::importOldLedger() {
  if (files_.oldLedger.empty()) return {};
  const std::string& old = files_.oldLedger;
  base::Result<platform::PathFacts> facts = os_.files.inspect(old);
  // A link there is no ledger of ours, and is never followed.
  if (!facts || !facts->exists || !facts->regular) return {};
  std::string kept;  // where the old file was put, once it was
  // The whole file goes in as one transaction: an error at any line takes back the lines before
  // it, and the next opening starts over.
  Error failed = transaction(true, [&]() -> Error {
    // Another run may have imported it meanwhile.
    base::Result<std::unique_ptr<platform::File>> file = os_.files.openRead(old);
    if (!file) return {};
    // On a job already known this fills gaps and leaves its sent number and status alone, so it
    // can run ahead of every event.
    Result<Statement> job = db_.prepare(
        "INSERT INTO jobs(base_url, job_id, document, input, submitted, updated, sent, status) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?5, (SELECT coalesce(max(sent), 0) + 1 FROM jobs), '') "
        "ON CONFLICT(base_url, job_id) DO UPDATE SET "
        "document = coalesce(excluded.document, document), "
        "input = CASE excluded.input WHEN '' THEN input ELSE excluded.input END, "
        "updated = excluded.updated");
    // For a submission seen in the file: the job becomes the latest sent and what it came to
    // before is cleared.
    Result<Statement> sent = db_.prepare(
        "UPDATE jobs SET sent = (SELECT coalesce(max(sent), 0) + 1 FROM jobs), status = '', "
        "output = '', updated = ?3 WHERE base_url = ?1 AND job_id = ?2");
    Result<Statement> status = db_.prepare(
        "UPDATE jobs SET status = ?3, updated = ?4 WHERE base_url = ?1 AND job_id = ?2");
    Result<Statement> output = db_.prepare(
        "INSERT OR REPLACE INTO outputs(path, job, sha256, size, written) "
        "SELECT ?3, id, '', 0, ?4 FROM jobs WHERE base_url = ?1 AND job_id = ?2");
    Result<Statement> jobOutput = db_.prepare(
        "UPDATE jobs SET output = ?3, updated = ?4 WHERE base_url = ?1 AND job_id = ?2");
    Result<Statement> path = db_.prepare(
        "INSERT INTO paths(document, path, seen) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(document, path) DO UPDATE SET seen = excluded.seen");
    for (Result<Statement>* statement : {&job, &sent, &status, &output, &jobOutput, &path}) {
      // All six are checked before the first line is read, so the lambda below can use them
      // without looking again.
      if (!*statement) return statement->error();
    }
    auto enter = [&](const jsonl::Entry& e) -> Error {
      const std::string url = clean(e.baseURL), id = clean(e.jobID), input = clean(e.input);
      sql::Bound document;
      // Without both a digest and a size the content cannot be identified, so the job is entered
      // with no document.
      if (!e.sha256.empty() && e.size > 0) {
        Result<std::int64_t> doc = documentID(Content{e.size, e.sha256});
        if (!doc) return doc.error();
        document = *doc;
      }
      // Every event names its job: one the ledger has not seen yet is entered first.
      if (Error err = job->bind({url, id, document, input, e.time})) return err;
      if (Error err = job->run()) return err;
      if (e.event == jsonl::kEventSubmitted || e.event == jsonl::kEventRetried) {
        // A submission moves the job to the end of the sent order. A retry clears the same status
        // and output but keeps its place, as recordAccepted does for a retry.
        if (e.event == jsonl::kEventSubmitted) {
          if (Error err = sent->bind({url, id, e.time})) return err;
          if (Error err = sent->run()) return err;
        } else {
          if (Error err = status->bind({url, id, std::string(), e.time})) return err;
          if (Error err = status->run()) return err;
          if (Error err = jobOutput->bind({url, id, std::string(), e.time})) return err;
          if (Error err = jobOutput->run()) return err;
        }
      }
      // Comes after the clearing above, so that a status carried by the submitting event itself
      // survives.
      if (!e.status.empty()) {
        if (Error err = status->bind({url, id, clean(e.status), e.time})) return err;
        if (Error err = status->run()) return err;
      }
      if (e.event == jsonl::kEventOutput && !e.output.empty()) {
        const std::string written = clean(e.output);
        // Stored with an empty digest and size 0, so the file can be found by path but not by its
        // bytes.
        if (Error err = output->bind({url, id, written, e.time})) return err;
        if (Error err = output->run()) return err;
        if (Error err = jobOutput->bind({url, id, written, e.time})) return err;
        if (Error err = jobOutput->run()) return err;
      }
      // A path the content was at; a URL the service fetched is no path.
      if (!std::holds_alternative<std::monostate>(document) && !input.empty() &&
          input.find("://") == std::string::npos) {
        if (Error err = path->bind({document, input, e.time})) return err;
        if (Error err = path->run()) return err;
      }
      return {};
    };
    // Read in pieces, a line at a time: an old ledger of any size is never held whole.
    std::string pending;
    char buf[64 * 1024];
    for (;;) {
      base::Result<std::size_t> got = (*file)->read(buf, sizeof buf);
      if (!got) return got.error();
      if (*got == 0) break;
      pending.append(buf, *got);
      std::size_t start = 0;
      // With "a\nb" pending, "a" is entered and start becomes 2; the erase below leaves "b" for
      // the next piece to complete. The line is a view into pending, so pending must not change
      // until the line is entered.
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string_view line(pending.data() + start, end - start);
        // A line that is no entry (cut short by a crash, damaged) is left out.
        if (std::optional<jsonl::Entry> entry = jsonl::decodeEntry(line)) {
          if (Error err = enter(*entry)) return err;
        }
      }
      pending.erase(0, start);
      // A line longer than any entry is damaged: what is held of it goes.
      if (pending.size() > 64 * 1024) pending.clear();
    }
    // The last line may have no line break after it and is still waiting here. An empty or partial
    // remainder that does not decode is left out.
    if (std::optional<jsonl::Entry> entry = jsonl::decodeEntry(pending)) {
      if (Error err = enter(*entry)) return err;
    }
    (void)(*file)->close();
    // Kept beside, under a name no later import reads.
    std::string name = old + kImportedSuffix;
    // A move that fails tries the next name: first the bare suffix, then ".2" up to ".100". After
    // these 100 names the import fails and is rolled back, with the old file still in its place.
    for (int n = 2; os_.files.moveNoReplace(old, name); ++n) {
      if (n > 100) return Error("rename " + old + ": no free name to keep it under");
      name = old + kImportedSuffix + "." + std::to_string(n);
    }
    // Set only once the move has worked, so that the step after the transaction knows whether
    // there is a file to put back.
    kept = name;
    return {};
  });
  // An import that was not committed leaves the old file where the next run imports it.
  if (failed && !kept.empty()) (void)os_.files.moveNoReplace(kept, old);
  return failed;
}

}  // namespace ledger
