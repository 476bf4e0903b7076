#pragma once

#include <memory>
#include <string>

#include "ledger/ledger.h"
#include "ledger/sqlite_ledger.h"

namespace ledger {

// The schema's version, as the table tagmend.version keeps it.
inline constexpr int kTeamSchemaVersion = 2;
// The oldest server the team ledger works with: PostgreSQL 13.
inline constexpr int kOldestServer = 130000;

// The ledger in a PostgreSQL database that several machines share: every run of every
// machine that names it pays once per document. Its tables live in the schema "tagmend",
// made and upgraded by the program. One connection serves a run: its statements, one at a
// time, and the claims, each an advisory lock of that connection's session, so that a claim
// ends with its process or its connection whatever happens. A job the service accepted is
// committed durably before recordAccepted returns; other entries are committed without
// waiting for the disk, as the SQLite ledger syncs them later.
//
// Once the connection is lost, or a claim, a look-up or the entry of an accepted job fails,
// the ledger refuses every upload for the rest of the run (uploadRefusal): claims held on a
// lost connection are gone, and a run that went on without the ledger could pay twice.
class PostgresLedger : public Ledger {
 public:
  // The ledger at `url` (a postgresql:// URL without password; `shown` names it in
  // messages), its schema made or upgraded first. Fails with the connection's error
  // (pq::Connection::open), "team ledger SHOWN: the server runs PostgreSQL VERSION; the team
  // ledger needs PostgreSQL 13 or later", "team ledger SHOWN: made by a newer version of
  // tagmend", or the server's error (a role that may not make the schema says so).
  static base::Result<std::unique_ptr<PostgresLedger>> open(platform::Platform& os,
                                                            const std::string& url,
                                                            const std::string& shown,
                                                            const std::string& apiKey);
  ~PostgresLedger() override;

  // The ledger's identity, made with its schema: what a local ledger copied into it notes.
  const std::string& identity() const;
  // Copies every document, job, path, output and source of the local ledger in, in one
  // transaction, unless the local ledger notes it was copied into this one; then notes it.
  // What both know of a job is kept as the one that learnt of it last says. Returns whether
  // it copied; fails with either database's error.
  base::Result<bool> copyIn(SqliteLedger& local);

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
  base::Result<std::optional<Job>> latest(const std::string& baseURL,
                                          const Content& content) override;
  base::Error eachJob(
      const JobQuery& query,
      const std::function<bool(const Job&, const std::vector<std::string>&)>& each) override;
  base::Result<std::unique_ptr<Claim>> tryClaim(const std::string& baseURL,
                                                const Content& content) override;
  base::Error uploadRefusal() override;

  struct Session;
  PostgresLedger(platform::Platform& os, std::shared_ptr<Session> session, std::string apiKey);

 private:
  base::Error migrate();
  std::string clean(const std::string& text) const;
  std::string now() const;

  platform::Platform& os_;
  std::shared_ptr<Session> session_;
  const std::string key_;
};

}  // namespace ledger
