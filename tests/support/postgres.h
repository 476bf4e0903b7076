#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

// The PostgreSQL server the test command starts for the tests of the team ledger
// (tests/support/postgres_fixture.sh, a CTest fixture): TAGMEND_TEST_POSTGRES names a file
// holding the URL of a role that may make databases. Run by itself, with no such server, a
// test of the team ledger is skipped.
namespace testsupport {

inline constexpr const char* kTestPostgresVariable = "TAGMEND_TEST_POSTGRES";

// A database of its own on that server, made for one test and dropped when it goes, with
// whatever connections to it are still open.
class TestDatabase {
 public:
  // A new database, or nothing, with `why` saying why not: no server was started for the
  // tests, or it cannot be reached.
  static std::unique_ptr<TestDatabase> make(std::string& why);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Its URL, for a ledger setting; the password comes from the pgpass file the URL names.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // Runs statements on it as the tests' role.
  base::Error exec(const std::string& sql);
  // The first column of the first row a query returns, as text; nothing for no row.
  base::Result<std::optional<std::string>> value(const std::string& sql);

 private:
  TestDatabase(std::string server, std::string name, std::string url)
      : server_(std::move(server)), name_(std::move(name)), url_(std::move(url)) {}
  std::string server_;  // the URL of the server's database "postgres"
  std::string name_;
  std::string url_;
};

}  // namespace testsupport
