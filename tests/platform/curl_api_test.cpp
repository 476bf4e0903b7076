// Loading libcurl at run time under either of the names Debian and Ubuntu give it.
#include "platform/curl_api.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/system_http.h"
#include "support/fakes.h"
#include "support/sandbox.h"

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

// The libcurl installed here stands in for an old one: the floor is raised above it.
TEST(OpenCurl, RefusesALibcurlOlderThanTheProgramNeeds) {
  base::Result<platform::OpenedCurl> current = platform::openCurl(platform::kCurlLibraries);
  ASSERT_TRUE(current) << current.error().message();
  const curl_version_info_data* version = current->api.version_info(CURLVERSION_NOW);
  EXPECT_LE(platform::kOldestCurl.number, version->version_num);
  // The inflate entry points come from the zlib libcurl links.
  unsigned char compressed[] = {0x78, 0x9c, 0x4b, 0x04, 0x00, 0x00, 0x62, 0x00, 0x62};  // "a"
  z_stream stream = {};
  ASSERT_EQ(Z_OK, current->api.zlib.init(&stream, 15 + 32, ZLIB_VERSION, sizeof stream));
  char out[4] = {};
  stream.next_in = compressed;
  stream.avail_in = sizeof compressed;
  stream.next_out = reinterpret_cast<Bytef*>(out);
  stream.avail_out = sizeof out;
  EXPECT_EQ(Z_STREAM_END, current->api.zlib.run(&stream, Z_NO_FLUSH));
  current->api.zlib.end(&stream);
  EXPECT_STREQ("a", out);

  base::Result<platform::OpenedCurl> opened =
      platform::openCurl(platform::kCurlLibraries, {0xffffff, "255.255.255"});
  ASSERT_FALSE(opened);
  EXPECT_EQ(std::string("libcurl ") + version->version +
                " is too old: tagmend needs libcurl 255.255.255 or later",
            opened.error().message());
}

// libcurl before 7.80 answers CURLOPT_PREREQFUNCTION with CURLE_UNKNOWN_OPTION, and would then
// send a POST a second time on a fresh connection. Such a refusal ends the exchange before
// anything is sent.
CURLcode (*realSetopt)(CURL*, CURLoption, ...) = nullptr;

CURLcode withoutPrerequest(CURL* easy, CURLoption option, ...) {
  if (option == CURLOPT_PREREQFUNCTION) return CURLE_UNKNOWN_OPTION;
  std::va_list args;
  va_start(args, option);
  CURLcode rc;
  // libcurl's option numbers tell the type of their value.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = realSetopt(easy, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = realSetopt(easy, option, va_arg(args, curl_off_t));
  } else {
    rc = realSetopt(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

TEST(CurlHttp, AnOptionLibcurlRefusesEndsTheExchangeUnsent) {
  base::Result<platform::OpenedCurl> opened = platform::openCurl(platform::kCurlLibraries);
  ASSERT_TRUE(opened) << opened.error().message();
  platform::CurlAPI api = opened->api;
  ASSERT_EQ(CURLE_OK, api.global_init(CURL_GLOBAL_DEFAULT));
  realSetopt = api.easy_setopt;
  api.easy_setopt = &withoutPrerequest;
  testsupport::Sandbox sandbox;
  testsupport::FakeEnv env;
  platform::RealClock clock;
  {
    platform::SystemHttp http(env, clock, api);
    base::Result<platform::HttpResponse> r =
        http.send({"POST", sandbox.url() + "/t", {}, "data"}, {std::chrono::seconds(30)});
    ASSERT_FALSE(r);
    EXPECT_EQ(
        "libcurl refused option CURLOPT_PREREQFUNCTION: An unknown option was passed in to libcurl",
        r.error().message());
  }
  api.global_cleanup();
  EXPECT_TRUE(sandbox.requests().empty());
}

}  // namespace
