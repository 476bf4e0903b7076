// Loading libpq, PostgreSQL's client library, at run time: on Linux by the system's rules, on
// Windows from the Path alone, and the one line that says what is missing.
#include "platform/pq_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OpenPq, TakesTheFirstLibraryThatHasEveryEntryPointAndNamesWhatIsMissing) {
  struct Case {
    std::vector<const char*> names;
    std::string wantError;  // empty: the library opens
  };
#ifdef _WIN32
  // No folder of the Path holds the first; kernel32.dll, which the system directory on the
  // Path does, loads and is passed over.
  const Case cases[] = {
      {{"libtagmend-absent.dll"},
       "the team ledger needs PostgreSQL's client library, libpq.dll, on the Path"},
      {{"libtagmend-absent.dll", "kernel32.dll"},
       "the team ledger cannot use PostgreSQL's client library: kernel32.dll lacks a function "
       "this program needs"},
  };
#else
  const std::string reason = "the team ledger needs PostgreSQL's client library (install libpq5): ";
  const Case cases[] = {
      {{"libpq.so.5"}, ""},
      {{"libtagmend-absent.so.5", "libpq.so.5"}, ""},
      // A library that loads but is no libpq is passed over.
      {{"libz.so.1", "libpq.so.5"}, ""},
      {{"libtagmend-absent.so.5"},
       reason +
           "libtagmend-absent.so.5: cannot open shared object file: No such file or directory"},
      {{"libtagmend-absent.so.5", "libz.so.1"},
       reason +
           "libtagmend-absent.so.5: cannot open shared object file: No such file or directory; "
           "libz.so.1 lacks a function this program needs"},
  };
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    base::Result<platform::PqAPI> opened = platform::openPq(c.names);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(c.wantError, opened.error().message());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    // The client of PostgreSQL 13 or later that Debian 12 ships, and one that reads a URL.
    EXPECT_GE(opened->libVersion(), 130000);
    char* error = nullptr;
    PQconninfoOption* options =
        opened->conninfoParse("postgresql://ops@db.example/tagmend", &error);
    ASSERT_NE(nullptr, options);
    std::string user;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (std::string(option->keyword) == "user" && option->val != nullptr) user = option->val;
    }
    opened->conninfoFree(options);
    EXPECT_EQ("ops", user);
  }
}

}  // namespace
