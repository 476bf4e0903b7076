/*
 * Provides one process-wide table of SQLite function pointers. loadSqlite fills it, on Windows
 * from the linked-in library and elsewhere by having openFirst resolve the names in
 * kSqliteEntryPoints. checked then calls libversion_number through the new table to refuse a
 * library older than kOldestSqlite. sqliteAPI runs both steps once and keeps the outcome, success
 * or failure, so a failed load is not tried again.
 */
#include "platform/sqlite_api.h"

#include <string>

#include "platform/shared_library.h"

namespace platform {
namespace {

#ifdef _WIN32
// The library linked into the program.
base::Result<SqliteAPI> loadSqlite() {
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
  return api;
}
#else
// A member added to SqliteAPI needs a row here and an assignment in the Windows loadSqlite;
// without them it stays null, and a call through it crashes.
constexpr EntryPoint<SqliteAPI> kSqliteEntryPoints[] = {
    {"sqlite3_libversion_number", fillMember<&SqliteAPI::libversion_number>},
    {"sqlite3_open_v2", fillMember<&SqliteAPI::open_v2>},
    {"sqlite3_close_v2", fillMember<&SqliteAPI::close_v2>},
    {"sqlite3_extended_result_codes", fillMember<&SqliteAPI::extended_result_codes>},
    {"sqlite3_busy_timeout", fillMember<&SqliteAPI::busy_timeout>},
    {"sqlite3_exec", fillMember<&SqliteAPI::exec>},
    {"sqlite3_free", fillMember<&SqliteAPI::free>},
    {"sqlite3_errmsg", fillMember<&SqliteAPI::errmsg>},
    {"sqlite3_errstr", fillMember<&SqliteAPI::errstr>},
    {"sqlite3_prepare_v2", fillMember<&SqliteAPI::prepare_v2>},
    {"sqlite3_finalize", fillMember<&SqliteAPI::finalize>},
    {"sqlite3_reset", fillMember<&SqliteAPI::reset>},
    {"sqlite3_clear_bindings", fillMember<&SqliteAPI::clear_bindings>},
    {"sqlite3_step", fillMember<&SqliteAPI::step>},
    {"sqlite3_bind_text", fillMember<&SqliteAPI::bind_text>},
    {"sqlite3_bind_int64", fillMember<&SqliteAPI::bind_int64>},
    {"sqlite3_bind_null", fillMember<&SqliteAPI::bind_null>},
    {"sqlite3_column_type", fillMember<&SqliteAPI::column_type>},
    {"sqlite3_column_int64", fillMember<&SqliteAPI::column_int64>},
    {"sqlite3_column_text", fillMember<&SqliteAPI::column_text>},
    {"sqlite3_column_bytes", fillMember<&SqliteAPI::column_bytes>},
    {"sqlite3_changes", fillMember<&SqliteAPI::changes>},
};

// The system's library, loaded when the first ledger is opened.
base::Result<SqliteAPI> loadSqlite() {
  SqliteAPI api{};
  base::Result<const char*> name =
      openFirst(kSqliteLibraries,
                "cannot load SQLite (install libsqlite3-0): ", [&](const SharedLibrary& library) {
                  // Resolving stops at the first missing function and can leave api partly filled;
                  // it is returned only once a library was accepted.
                  return resolveEntryPoints<SqliteAPI>(library, kSqliteEntryPoints, api);
                });
  if (!name) return name.error();
  return api;
}
#endif

// SQLite's version number is major * 1000000 + minor * 1000 + patch: 3030001 is below 3031000 and
// is reported as 3.30.1. A failed load passes through with its own error.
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
  // Initialization of a local static runs once even when threads make the first call together; the
  // others wait for it.
  static const base::Result<SqliteAPI> loaded = checked(loadSqlite());
  if (!loaded) return loaded.error();
  // The pointer leads into the static, so callers share one table and do not free it.
  return &*loaded;
}

}  // namespace platform
