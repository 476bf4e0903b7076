/*
 * Wraps SQLite's connection and statement handles so that each has one owner and failures come
 * back as error values. A connection hands out statements by their SQL text; a statement is bound,
 * stepped and read, and when destroyed it goes back to the connection's store of idle statements
 * instead of being finalized. The statement holds that store weakly, so it may outlive the
 * connection and then finalizes itself. The store has its own mutex, since statements can return
 * while another thread prepares one.
 */
#include "ledger/sqlite.h"

#include <map>
#include <mutex>
#include <utility>

namespace ledger::sql {

// The statements of a connection that wait for their next use, by their text.
struct StatementCache {
  std::mutex mu;
  // The transparent comparison lets prepare look up a string_view without building a string.
  std::map<std::string, sqlite3_stmt*, std::less<>> idle;
};

namespace {

// With a connection the text is that of its last error, so call this before any other call on the
// connection replaces it. Without one, only the code's general text is left.
base::Error failureOf(const platform::SqliteAPI& api, sqlite3* db, const std::string& path,
                      int code) {
  const char* message = db != nullptr ? api.errmsg(db) : api.errstr(code);
  base::Facts facts;
  facts.databaseCode = code;
  return base::Error("ledger " + path + ": " + (message != nullptr ? message : "error"), facts);
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : api_(other.api_),
      db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      sql_(std::move(other.sql_)) {}

// A moved-from statement has a null handle and gives nothing back.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Reset, it holds no snapshot and no lock while it waits.
  api_->reset(stmt_);
  api_->clear_bindings(stmt_);
  if (std::shared_ptr<StatementCache> cache = cache_.lock()) {
    std::lock_guard<std::mutex> guard(cache->mu);
    // The insertion fails when a second statement of the same text is already idle; this one is
    // then finalized below.
    if (cache->idle.emplace(std::move(sql_), stmt_).second) return;
  }
  api_->finalize(stmt_);
}

base::Error Statement::failure(int code) const { return failureOf(*api_, db_, path_, code); }

base::Error Statement::bind(std::initializer_list<Bound> values) {
  // SQLite refuses new values on a statement that has been stepped until it is reset. Clearing
  // makes parameters past the end of a shorter list NULL, not leftovers.
  api_->reset(stmt_);
  api_->clear_bindings(stmt_);
  int index = 1;
  for (const Bound& value : values) {
    if (base::Error err = bindAt(index++, value)) return err;
  }
  return {};
}

base::Error Statement::bindAt(int index, Bound value) {
  const platform::SqliteAPI& api = *api_;
  int code = SQLITE_OK;
  if (const std::string_view* text = std::get_if<std::string_view>(&value)) {
    // An empty text is a text, never NULL: SQLite takes a null pointer for NULL.
    code = api.bind_text(stmt_, index, text->empty() ? "" : text->data(),
                         static_cast<int>(text->size()), SQLITE_TRANSIENT);
  } else if (const std::int64_t* number = std::get_if<std::int64_t>(&value)) {
    code = api.bind_int64(stmt_, index, *number);
  } else {
    code = api.bind_null(stmt_, index);
  }
  // A value for a parameter the statement does not name is no failure.
  if (code != SQLITE_OK && code != SQLITE_RANGE) return failure(code);
  return {};
}

base::Result<bool> Statement::step() {
  int code = api_->step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // The message is taken before the reset, while the connection's last error is still the step's.
  base::Error err = failure(code);
  api_->reset(stmt_);
  return err;
}

base::Error Statement::run() {
  for (;;) {
    base::Result<bool> row = step();
    if (!row) return row.error();
    if (!*row) break;
  }
  api_->reset(stmt_);
  return {};
}

bool Statement::isNull(int column) const { return api_->column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return api_->column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const platform::SqliteAPI& api = *api_;
  // The text is asked for before its length, as column_text may convert the value and change its
  // size. NULL reads as an empty string.
  const unsigned char* text = api.column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(api.column_bytes(stmt_, column)));
}

base::Result<Database> Database::open(const std::string& path, bool create) {
  base::Result<const platform::SqliteAPI*> api = platform::sqliteAPI();
  if (!api) return api.error();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX |
              SQLITE_OPEN_PRIVATECACHE;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int code = (*api)->open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually gives a handle even when opening fails. Owning it first gets it closed on the
  // error path, after its message is read.
  Database opened(*api, db, path);
  if (code != SQLITE_OK) return opened.failure(code);
  (*api)->extended_result_codes(db, 1);
  // Another run that makes or changes the database holds its lock for a moment; every
  // statement from the first waits that out.
  (*api)->busy_timeout(db, kBusyWaitMilliseconds);
  return opened;
}

Database::Database(const platform::SqliteAPI* api, sqlite3* db, std::string path)
    : api_(api), db_(db), path_(std::move(path)), cache_(std::make_shared<StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : api_(other.api_),
      db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)) {}

Database::~Database() {
  if (cache_) {
    std::lock_guard<std::mutex> guard(cache_->mu);
    for (auto& [sql, stmt] : cache_->idle) api_->finalize(stmt);
    cache_->idle.clear();
  }
  cache_.reset();  // statements still out are finalized when they go
  // close_v2 puts off the real close until the statements still out are finalized.
  if (db_ != nullptr) api_->close_v2(db_);
}

base::Error Database::exec(const char* sql) {
  // prepare compiles just the first statement of a text, so a text with a ';', even a trailing
  // one, goes through SQLite's exec.
  if (std::string_view(sql).find(';') == std::string_view::npos) {
    base::Result<Statement> statement = prepare(sql);
    if (!statement) return statement.error();
    return statement->run();
  }
  char* message = nullptr;
  int code = api_->exec(db_, sql, nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : api_->errstr(code);
  api_->free(message);
  base::Facts facts;
  facts.databaseCode = code;
  return base::Error("ledger " + path_ + ": " + text, facts);
}

base::Result<Statement> Database::prepare(std::string_view sql) const {
  {
    std::lock_guard<std::mutex> guard(cache_->mu);
    if (auto kept = cache_->idle.find(sql); kept != cache_->idle.end()) {
      // Taken out of the store, the statement has one user; a second prepare of the text meanwhile
      // compiles another.
      auto taken = cache_->idle.extract(kept);
      return Statement(api_, db_, taken.mapped(), path_, cache_, std::move(taken.key()));
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int code = api_->prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (code != SQLITE_OK) return failure(code);
  return Statement(api_, db_, stmt, path_, cache_, std::string(sql));
}

int Database::changes() const { return api_->changes(db_); }

base::Error Database::failure(int code) const { return failureOf(*api_, db_, path_, code); }

}  // namespace ledger::sql
