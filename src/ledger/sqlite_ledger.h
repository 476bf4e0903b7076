#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ledger/ledger.h"
#include "ledger/sqlite.h"

namespace ledger {

// The file names of the ledger in its folder: the database, the file whose byte locks
// serialize writers and hold the claims, and the ledger of JSON Lines that older versions
// kept, imported once and then kept beside under its name with kImportedSuffix.
inline constexpr const char* kDatabaseFile = "ledger.db";
inline constexpr const char* kLockFile = "ledger.lock";
inline constexpr const char* kOldLedgerFile = "ledger.jsonl";
inline constexpr const char* kImportedSuffix = ".imported";
// What the lock file of a database the configuration names is called: its name and this.
inline constexpr const char* kLockSuffix = ".lock";

// The database's schema version, as PRAGMA user_version keeps it.
inline constexpr int kSchemaVersion = 4;

// The files of one SQLite ledger.
struct SqliteFiles {
  std::string database;
  std::string lock;
  std::string oldLedger;  // the ledger of JSON Lines imported first; empty: none
};
// Those of the ledger in the folder `dir` (the state folder): kDatabaseFile, kLockFile and
// kOldLedgerFile there.
SqliteFiles filesIn(const std::string& dir);
// Those of the database at `path`, which the configuration names: its lock file beside it,
// under its name and kLockSuffix, and no old ledger.
SqliteFiles filesOf(const std::string& path);

class SqliteLedger : public Ledger {
 public:
  // The ledger in those files, made when missing, the old ledger of JSON Lines imported
  // first. Fails with the database's error (its facts name SQLite's code: a file that is no
  // database of this program's says so with SQLITE_NOTADB), or "ledger PATH: made by a newer
  // version of tagmend".
  static base::Result<std::unique_ptr<SqliteLedger>> open(platform::Platform& os,
                                                          const SqliteFiles& files,
                                                          const std::string& apiKey);

  base::Error recordAccepted(const std::string& baseURL, const Accepted& job) override;
  base::Error recordStatus(const std::string& baseURL, const service::JobResponse& job) override;
  base::Error recordOutput(const std::string& baseURL, const std::string& jobID,
                           const std::string& path, const Content& bytes) override;
  base::Error recordPath(const Content& content, const std::string& path) override;
  base::Error recordSource(const std::string& baseURL, const SourceRecord& source) override;
  base::Error recordFacts(const Content& content, const std::string& facts) override;
  base::Error recordOutputFacts(const std::string& path, const std::string& facts) override;
  base::Result<std::optional<Output>> outputAt(const std::string& path) override;
  base::Result<std::optional<Output>> outputWithBytes(
      const Content& bytes, const std::optional<Content>& source) override;
  base::Result<SourceView> sourceAt(const std::string& baseURL, const std::string& path) override;
  std::unique_ptr<ReadHold> holdReading() override;
  base::Result<std::optional<Job>> latest(const std::string& baseURL,
                                          const Content& content) override;
  base::Error eachJob(
      const JobQuery& query,
      const std::function<bool(const Job&, const std::vector<std::string>&)>& each) override;
  base::Result<std::unique_ptr<Claim>> tryClaim(const std::string& baseURL,
                                                const Content& content) override;

  // Whether the ledger was copied whole into the team ledger of that identity.
  base::Result<bool> copiedInto(const std::string& teamLedger);
  // Notes that it was, so that it is not copied again.
  base::Error noteCopied(const std::string& teamLedger);
  // Runs `read` on the database in one read transaction: what it reads is one state of the
  // ledger, whatever another run writes meanwhile.
  base::Error read(const std::function<base::Error(sql::Database& db)>& read);
  const std::string& path() const { return files_.database; }

  SqliteLedger(platform::Platform& os, SqliteFiles files, std::string apiKey, sql::Database db);

 private:
  // Runs `write` in one transaction under the writers' lock; `durable`: synced before it
  // returns.
  base::Error transaction(bool durable, const std::function<base::Error()>& write);
  base::Error migrate();
  base::Error importOldLedger();
  base::Result<std::int64_t> documentID(const Content& content);
  std::string clean(const std::string& text) const;
  std::string now() const;

  platform::Platform& os_;
  const SqliteFiles files_;
  const std::string key_;
  std::mutex mu_;  // one transaction or query at a time on the connection
  sql::Database db_;
  bool reading_ = false;  // a read transaction of holdReading is open
};

}  // namespace ledger
