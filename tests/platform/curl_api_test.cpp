// Loading libcurl at run time under either of the names Debian and Ubuntu give it.
#include "platform/curl_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kReason = "cannot load libcurl (install libcurl4 or libcurl3-gnutls): ";

TEST(OpenCurl, TakesTheFirstNameThatLoadsWithEveryEntryPoint) {
  struct Case {
    std::vector<const char*> names;
    const char* want;  // the library opened, or nullptr
    std::string wantError;
  };
  const Case cases[] = {
      {{"libcurl.so.4", "libcurl-gnutls.so.4"}, "libcurl.so.4", ""},
      // A desktop with only the GnuTLS build.
      {{"libtagmend-absent.so.4", "libcurl-gnutls.so.4"}, "libcurl-gnutls.so.4", ""},
      // A library that loads but is no libcurl is passed over.
      {{"libz.so.1", "libcurl.so.4"}, "libcurl.so.4", ""},
      {{"libtagmend-absent.so.4", "libz.so.1"},
       nullptr,
       std::string(kReason) +
           "libtagmend-absent.so.4: cannot open shared object file: No such file or directory; "
           "libz.so.1 lacks a function this program needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0] + std::string(", ") + c.names[1]);
    base::Result<platform::OpenedCurl> opened = platform::openCurl(c.names);
    if (c.want == nullptr) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(c.wantError, opened.error().message());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_STREQ(c.want, opened->name);
    // The entry points are the library's own.
    EXPECT_STREQ("No error", opened->api.easy_strerror(CURLE_OK));
  }
}

}  // namespace
