/*
 * Runs statements on a PostgreSQL server through libpq, called by way of a table of function
 * pointers. Opening a connection yields an object that owns the libpq handle; a statement with
 * bound values yields rows that own their result and decode its cells on demand. Both owners can
 * be moved, and release what they hold exactly once. Values travel in binary both ways, so the
 * encoding in query and the decoding in the row readers must stay in step. Failures come back as
 * one-line errors that name the ledger.
 */
#include "ledger/pq.h"

#include <utility>
#include <vector>

namespace ledger::pq {
namespace {

// The types of the values bound, as PostgreSQL numbers them.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;

// A message of libpq's or the server's on one line: its first, runs of blanks made one.
std::string oneLine(const char* message) {
  std::string line;
  for (const char* c = message; c != nullptr && *c != '\0' && *c != '\n'; ++c) {
    const bool blank = *c == ' ' || *c == '\t' || *c == '\r';
    // Drops leading blanks and all but the first of a run, so "ERROR:  no  table" becomes "ERROR:
    // no table".
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : *c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.empty() ? "unknown error" : line;
}

// Without a processor of its own, libpq prints the server's notices to stderr.
void ignoreNotice(void*, const char*) {}

// Whether the connection string names a password, as libpq reads it.
bool holdsPassword(const platform::PqAPI& api, const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = api.conninfoParse(url.c_str(), &error);
  if (error != nullptr) api.freemem(error);
  // A string libpq can't parse counts as holding no password; the connection attempt then reports
  // what is wrong with it.
  if (options == nullptr) return false;
  bool found = false;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr &&
        option->val[0] != '\0') {
      found = true;
    }
  }
  api.conninfoFree(options);
  return found;
}

}  // namespace

Rows::Rows(Rows&& other) noexcept
    : api_(other.api_), result_(std::exchange(other.result_, nullptr)) {}

Rows::~Rows() {
  if (result_ != nullptr) api_->clear(result_);
}

int Rows::count() const { return api_->ntuples(result_); }

bool Rows::isNull(int row, int column) const { return api_->getisnull(result_, row, column) != 0; }

// Takes integers of any width up to 8 bytes: FF FE gives -2, 01 02 gives 258. NULL has length 0
// and reads as 0, so only isNull tells the two apart.
std::int64_t Rows::integer(int row, int column) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(api_->getvalue(result_, row, column));
  const int length = api_->getlength(result_, row, column);
  if (bytes == nullptr || length <= 0 || length > 8) return 0;
  // Network order, signed: the first byte carries the sign.
  std::uint64_t value = (bytes[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;
  for (int i = 0; i < length; ++i) value = (value << 8) | bytes[i];
  return static_cast<std::int64_t>(value);
}

// Copies by length, not up to a zero byte, so binary columns come through whole and the string
// outlives the rows.
std::string Rows::text(int row, int column) const {
  const char* bytes = api_->getvalue(result_, row, column);
  const int length = api_->getlength(result_, row, column);
  if (bytes == nullptr || length <= 0) return {};
  return std::string(bytes, static_cast<std::size_t>(length));
}

// The count arrives as decimal text, even with binary results; it is empty, hence 0, for commands
// that don't count rows.
std::int64_t Rows::changed() const {
  const char* text = api_->cmdTuples(result_);
  std::int64_t n = 0;
  for (; text != nullptr && *text >= '0' && *text <= '9'; ++text) n = n * 10 + (*text - '0');
  return n;
}

base::Result<Connection> Connection::open(const std::string& url, const std::string& shown) {
  base::Result<const platform::PqAPI*> api = platform::pqAPI();
  if (!api) return api.error();
  const std::string prefix = "team ledger " + shown + ": ";
  if (holdsPassword(**api, url)) {
    return base::Error(prefix +
                       "the URL holds a password; libpq reads it from the password file "
                       "(PGPASSFILE, ~/.pgpass or %APPDATA%\\postgresql\\pgpass.conf) or "
                       "PGPASSWORD");
  }
  // Those before the URL are defaults it may change; those after it hold whatever it says.
  // A server that stops answering is given up after about two minutes, idle or not.
  const char* keywords[] = {"connect_timeout",  "keepalives_idle",           "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout",          "dbname",
                            "client_encoding",  "fallback_application_name", nullptr};
  // Pairs with keywords by position. Keepalives give up after 60 + 6 × 10 = 120 seconds, matching
  // tcp_user_timeout, which is in milliseconds.
  const char* values[] = {kConnectSeconds, "60",   "10",      "6",    "120000",
                          url.c_str(),     "UTF8", "tagmend", nullptr};
  // The final 1 makes libpq expand dbname as a connection string; with 0 the URL would be taken
  // for a plain database name.
  PGconn* conn = (*api)->connectdbParams(keywords, values, 1);
  if (conn == nullptr) return base::Error(prefix + "out of memory");
  // Owned before the status check, because a failed attempt also leaves a handle that must be
  // finished.
  Connection connection(*api, conn, shown);
  if ((*api)->status(conn) != CONNECTION_OK) {
    return base::Error(prefix + oneLine((*api)->errorMessage(conn)));
  }
  (*api)->setNoticeProcessor(conn, ignoreNotice, nullptr);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : api_(other.api_),
      conn_(std::exchange(other.conn_, nullptr)),
      shown_(std::move(other.shown_)) {}

Connection::~Connection() {
  if (conn_ != nullptr) api_->finish(conn_);
}

base::Error Connection::failure(const PGresult* result) const {
  // The primary field carries the message without its severity. With no result, as when memory
  // runs out, the connection's own message serves.
  const char* primary =
      result != nullptr ? api_->resultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* message = primary != nullptr ? primary : api_->errorMessage(conn_);
  return base::Error("team ledger " + shown_ + ": " + oneLine(message));
}

base::Result<Rows> Connection::query(std::string_view sql, std::span<const Bound> values) {
  const std::string text(sql);
  std::vector<Oid> types(values.size());
  std::vector<const char*> pointers(values.size());
  std::vector<int> lengths(values.size());
  std::vector<int> formats(values.size(), 1);
  // Sized up front: pointers keeps addresses into these strings until execParams returns, so the
  // vector must not grow.
  std::vector<std::string> numbers(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Bound& value = values[i];
    if (const std::string_view* s = std::get_if<std::string_view>(&value)) {
      types[i] = kText;
      // libpq reads a null pointer as SQL NULL, so an empty view without data is sent as ""
      // instead.
      pointers[i] = s->data() != nullptr ? s->data() : "";
      lengths[i] = static_cast<int>(s->size());
    } else if (const Bytes* b = std::get_if<Bytes>(&value)) {
      types[i] = kBytea;
      pointers[i] = b->bytes.data() != nullptr ? b->bytes.data() : "";
      lengths[i] = static_cast<int>(b->bytes.size());
    } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) {
      types[i] = kInt8;
      auto bits = static_cast<std::uint64_t>(*n);
      // Network order, highest byte first: 258 becomes six zero bytes, then 01 02.
      for (int byte = 7; byte >= 0; --byte) {
        numbers[i] += static_cast<char>((bits >> (byte * 8)) & 0xFF);
      }
      pointers[i] = numbers[i].data();
      lengths[i] = 8;
    }
  }
  PGresult* result =
      api_->execParams(conn_, text.c_str(), static_cast<int>(values.size()), types.data(),
                       pointers.data(), lengths.data(), formats.data(), 1);
  // Takes ownership before the status check, so a failed result is cleared too, but only after
  // failure has read it.
  Rows rows(api_, result);
  const ExecStatusType status = result != nullptr ? api_->resultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return failure(result);
  return rows;
}

// Binds nothing and drops any rows; unlike query, it accepts several statements separated by
// semicolons.
base::Error Connection::exec(const char* sql) {
  PGresult* result = api_->exec(conn_, sql);
  Rows rows(api_, result);
  const ExecStatusType status = result != nullptr ? api_->resultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return failure(result);
  return {};
}

// Reports what libpq already knows without asking the server, so a dropped link shows only after a
// statement has run into it.
bool Connection::lost() const { return api_->status(conn_) == CONNECTION_BAD; }

int Connection::serverVersion() const { return api_->serverVersion(conn_); }

}  // namespace ledger::pq
