#pragma once

#include <sqlite3.h>

#include "base/error.h"

namespace platform {

// SQLite's entry points. On POSIX systems the library is loaded on first use (the system's
// libsqlite3.so.0), so a run that keeps no record (help, version, a tool session that only
// lists tools) never maps it; the Windows program has it linked in.
struct SqliteAPI {
  decltype(&sqlite3_libversion_number) libversion_number;
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_extended_result_codes) extended_result_codes;
  decltype(&sqlite3_busy_timeout) busy_timeout;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_free) free;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_clear_bindings) clear_bindings;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_null) bind_null;
  decltype(&sqlite3_column_type) column_type;
  decltype(&sqlite3_column_int64) column_int64;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_changes) changes;
};

// The names SQLite is loaded by on POSIX systems: Debian's libsqlite3-0.
inline constexpr const char* kSqliteLibraries[] = {"libsqlite3.so.0"};

// The oldest SQLite the ledger works with: 3.31.0, the first with SQLITE_OPEN_NOFOLLOW.
inline constexpr int kOldestSqlite = 3031000;

// SQLite, loaded and checked on first use and the same on every call. Fails with "cannot load
// SQLite (install libsqlite3-0): " and the loader's reason, or "SQLite VERSION is too old:
// tagmend needs SQLite 3.31.0 or later".
base::Result<const SqliteAPI*> sqliteAPI();

}  // namespace platform
