/*
 * Gives a test a PostgreSQL database of its own. The server's URL is read from a file, a randomly
 * named database is created through the server's `postgres` database, and the destructor drops it
 * again. Each step opens its own connection, so a SET or an open transaction in one exec does not
 * carry over to the next call.
 */
#include "support/postgres.h"

#include <cstdlib>
#include <fstream>
#include <random>

#include "ledger/pq.h"

namespace testsupport {
namespace {

// The server's URL, from the file the variable names.
std::optional<std::string> serverURL(std::string& why) {
  const char* file = std::getenv(kTestPostgresVariable);
  if (file == nullptr || *file == '\0') {
    why = std::string("no PostgreSQL server: ") + kTestPostgresVariable +
          " is not set (the test command starts one)";
    return std::nullopt;
  }
  std::ifstream in(file);
  std::string url;
  if (!std::getline(in, url) || url.empty()) {
    why = std::string("no PostgreSQL server: ") + file + " names none";
    return std::nullopt;
  }
  return url;
}

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::make(std::string& why) {
  std::optional<std::string> server = serverURL(why);
  if (!server) return nullptr;
  std::random_device random;
  std::string name = "tagmend_t";
  // Twelve hex digits are 48 random bits, so tests running at once on one server do not meet in a
  // name; letters and digits need no quoting in the SQL.
  for (int i = 0; i < 12; ++i) name += "0123456789abcdef"[random() % 16];
  base::Result<ledger::pq::Connection> db = ledger::pq::Connection::open(*server, "of the tests");
  if (!db) {
    why = db.error().message();
    return nullptr;
  }
  if (base::Error err = db->exec(("CREATE DATABASE " + name +
                                  " ENCODING 'UTF8' TEMPLATE "
                                  "template0")
                                     .c_str())) {
    why = err.message();
    return nullptr;
  }
  const std::string from = "/postgres?";
  // Only the path changes: `/postgres?x=y` becomes `/tagmend_t...?x=y` and the parameters stay.
  // The server's URL must contain `/postgres?`, or replace throws std::out_of_range.
  std::string url = *server;
  url.replace(url.find(from), from.size(), "/" + name + "?");
  return std::unique_ptr<TestDatabase>(new TestDatabase(*server, name, url));
}

TestDatabase::~TestDatabase() {
  base::Result<ledger::pq::Connection> db = ledger::pq::Connection::open(server_, "of the tests");
  // Without FORCE a connection still open would make the drop fail. A destructor has nobody to
  // report to, so the result is discarded.
  if (db) (void)db->exec(("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str());
}

base::Error TestDatabase::exec(const std::string& sql) {
  base::Result<ledger::pq::Connection> db = ledger::pq::Connection::open(url_, name_);
  if (!db) return db.error();
  return db->exec(sql.c_str());
}

base::Result<std::optional<std::string>> TestDatabase::value(const std::string& sql) {
  base::Result<ledger::pq::Connection> db = ledger::pq::Connection::open(url_, name_);
  if (!db) return db.error();
  base::Result<ledger::pq::Rows> rows = db->query(sql);
  if (!rows) return rows.error();
  // No row and a NULL both give an empty optional; an empty string remains a value.
  if (rows->count() == 0 || rows->isNull(0, 0)) return std::optional<std::string>();
  return std::optional<std::string>(rows->text(0, 0));
}

}  // namespace testsupport
