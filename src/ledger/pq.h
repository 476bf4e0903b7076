#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "platform/pq_api.h"

// A thin, owning layer over libpq for the team ledger: one owner per connection and per
// result, every value bound as a parameter (never spliced into the SQL), values and rows in
// PostgreSQL's binary form, errors as base::Error values.
namespace ledger::pq {

// Bytes bound as bytea: paths and outside text, which need not be UTF-8.
struct Bytes {
  std::string_view bytes;
};

// A value bound to a parameter $1, $2, ...: NULL, a text (UTF-8), bytes, or a whole number
// (bigint).
using Bound = std::variant<std::monostate, std::string_view, Bytes, std::int64_t>;

// The rows a statement returned; cleared when it goes.
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  int count() const;
  bool isNull(int row, int column) const;
  // A bigint, integer, smallint or boolean column's value.
  std::int64_t integer(int row, int column) const;
  // A text or bytea column's bytes.
  std::string text(int row, int column) const;
  // How many rows the change touched.
  std::int64_t changed() const;

 private:
  friend class Connection;
  Rows(const platform::PqAPI* api, PGresult* result) : api_(api), result_(result) {}
  const platform::PqAPI* api_;
  PGresult* result_;
};

// One connection to a PostgreSQL server; closed when it goes.
class Connection {
 public:
  // Connects as the URL says (TLS as its sslmode asks), the password from libpq's own
  // sources, waiting kConnectSeconds at most unless the URL says otherwise; texts travel as
  // UTF-8 and the server's notices are not shown. `shown` names the ledger in messages.
  // Fails with "team ledger SHOWN: " and libpq's reason, or "team ledger SHOWN: the URL holds
  // a password; libpq reads it from the password file (PGPASSFILE, ~/.pgpass or
  // %APPDATA%\postgresql\pgpass.conf) or PGPASSWORD".
  static base::Result<Connection> open(const std::string& url, const std::string& shown);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Runs one statement with the values bound to its parameters in order. Fails with "team
  // ledger SHOWN: " and the server's or libpq's reason.
  base::Result<Rows> query(std::string_view sql, std::span<const Bound> values);
  base::Result<Rows> query(std::string_view sql, std::initializer_list<Bound> values = {}) {
    return query(sql, std::span<const Bound>(values.begin(), values.size()));
  }
  // Runs statements that take no values (BEGIN, COMMIT, the schema's).
  base::Error exec(const char* sql);
  // Whether the connection is gone: the server stopped, or the network between failed.
  bool lost() const;
  // The server's version as a number: 150004 for 15.4.
  int serverVersion() const;

 private:
  Connection(const platform::PqAPI* api, PGconn* conn, std::string shown)
      : api_(api), conn_(conn), shown_(std::move(shown)) {}
  base::Error failure(const PGresult* result) const;

  const platform::PqAPI* api_;
  PGconn* conn_;
  std::string shown_;
};

// How long a connection is waited for, unless the URL's connect_timeout says otherwise.
inline constexpr const char* kConnectSeconds = "10";

}  // namespace ledger::pq
