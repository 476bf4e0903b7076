#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "platform/sqlite_api.h"

// A thin, owning layer over SQLite for the ledger: one owner per connection and per
// statement, every value bound (never spliced into the SQL), errors as base::Error values.
namespace ledger::sql {

// How long a statement waits for a lock that another connection holds, at most.
inline constexpr int kBusyWaitMilliseconds = 10000;

// A value bound to a statement's parameter: a text, a whole number, or NULL.
using Bound = std::variant<std::monostate, std::string_view, std::int64_t>;

class Database;
struct StatementCache;

// A prepared statement; when it goes, reset and kept by its connection for the next prepare of
// the same text (finalized once the connection is gone).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds the values to the parameters ?1, ?2, ... in order, after resetting the statement.
  base::Error bind(std::initializer_list<Bound> values);
  // Binds one more value to the parameter ?index, keeping the others.
  base::Error bindAt(int index, Bound value);
  // The next row: true while there is one, false at the end. Fails with the database's error.
  base::Result<bool> step();
  // Runs it to its end, for a statement that returns no row.
  base::Error run();

  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  std::string text(int column) const;

 private:
  friend class Database;
  Statement(const platform::SqliteAPI* api, sqlite3* db, sqlite3_stmt* stmt, std::string path,
            std::weak_ptr<StatementCache> cache, std::string sql)
      : api_(api),
        db_(db),
        stmt_(stmt),
        path_(std::move(path)),
        cache_(std::move(cache)),
        sql_(std::move(sql)) {}
  base::Error failure(int code) const;

  const platform::SqliteAPI* api_;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string path_;
  std::weak_ptr<StatementCache> cache_;
  std::string sql_;
};

// A connection to one database file; closed when it goes.
class Database {
 public:
  // Opens (or, with `create`, makes) the database at `path` to read and write, refusing a
  // symbolic link at the path. Fails with "ledger PATH: " and SQLite's reason.
  static base::Result<Database> open(const std::string& path, bool create);
  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  ~Database();

  // Runs statements that take no values and return no rows; one statement alone (no ';') is
  // kept prepared, as prepare keeps it.
  base::Error exec(const char* sql);
  // The statement of that text: the one kept from its last use, else a new one.
  base::Result<Statement> prepare(std::string_view sql) const;
  int changes() const;

  // "ledger PATH: " and the connection's last error.
  base::Error failure(int code) const;
  const std::string& path() const { return path_; }

 private:
  Database(const platform::SqliteAPI* api, sqlite3* db, std::string path);
  const platform::SqliteAPI* api_;
  sqlite3* db_;
  std::string path_;
  // Statements prepared once and used again: parsing the same text for every entry costs more
  // than the entry itself.
  std::shared_ptr<StatementCache> cache_;
};

}  // namespace ledger::sql
