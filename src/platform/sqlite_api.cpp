#include "platform/sqlite_api.h"

#include <string>

namespace platform {
namespace {

// The library linked into the program.
base::Result<SqliteAPI> linkedSqlite() {
  SqliteAPI api{};
  api.libversion_number = &sqlite3_libversion_number;
  api.open_v2 = &sqlite3_open_v2;
  api.close_v2 = &sqlite3_close_v2;
  api.extended_result_codes = &sqlite3_extended_result_codes;
  api.busy_timeout = &sqlite3_busy_timeout;
  api.exec = &sqlite3_exec;
  api.free = &sqlite3_free;
  api.errmsg = &sqlite3_errmsg;
  api.errstr = &sqlite3_errstr;
  api.prepare_v2 = &sqlite3_prepare_v2;
  api.finalize = &sqlite3_finalize;
  api.reset = &sqlite3_reset;
  api.clear_bindings = &sqlite3_clear_bindings;
  api.step = &sqlite3_step;
  api.bind_text = &sqlite3_bind_text;
  api.bind_int64 = &sqlite3_bind_int64;
  api.bind_null = &sqlite3_bind_null;
  api.column_type = &sqlite3_column_type;
  api.column_int64 = &sqlite3_column_int64;
  api.column_text = &sqlite3_column_text;
  api.column_bytes = &sqlite3_column_bytes;
  api.changes = &sqlite3_changes;
  api.last_insert_rowid = &sqlite3_last_insert_rowid;
  return api;
}

base::Result<SqliteAPI> checked(base::Result<SqliteAPI> api) {
  if (!api) return api;
  int version = api->libversion_number();
  if (version < kOldestSqlite) {
    return base::Error("SQLite " + std::to_string(version / 1000000) + "." +
                       std::to_string(version / 1000 % 1000) + "." +
                       std::to_string(version % 1000) +
                       " is too old: tagmend needs SQLite 3.31.0 or later");
  }
  return api;
}

}  // namespace

base::Result<const SqliteAPI*> sqliteAPI() {
  static const base::Result<SqliteAPI> loaded = checked(linkedSqlite());
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace platform
