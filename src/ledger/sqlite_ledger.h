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

// The database's schema version, as PRAGMA user_version keeps it.
inline constexpr int kSchemaVersion = 3;

// The ledger in an SQLite database of the user's (write-ahead log, one connection shared by
// the threads of a run). Writers take a lock byte of kLockFile that they hold only for the
// moment of a transaction, waiting for it without polling; readers never wait. A job the
// service accepted is committed with a sync of the log; other entries share later syncs.
class SqliteLedger : public Ledger {
 public:
  // The ledger at `path` in the folder `dir`, made when missing, the old ledger of JSON Lines
  // beside it imported first. Fails with the database's error (its facts name SQLite's code:
  // a file that is no database of this program's says so with SQLITE_NOTADB), or "ledger
  // PATH: made by a newer version of tagmend".
  static base::Result<std::unique_ptr<SqliteLedger>> open(platform::Platform& os,
                                                          const std::string& dir,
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

  SqliteLedger(platform::Platform& os, std::string dir, std::string apiKey, sql::Database db);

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
  const std::string dir_;
  const std::string lockFile_;
  const std::string key_;
  std::mutex mu_;  // one transaction or query at a time on the connection
  sql::Database db_;
  bool reading_ = false;  // a read transaction of holdReading is open
};

}  // namespace ledger
