#pragma once

#include <curl/curl.h>

#include <span>

#include "base/error.h"
#include "platform/reply_body.h"

namespace platform {

// libcurl's entry points, and the inflate ones of the zlib it is linked with. The library is
// loaded on first use, so a run that never speaks HTTP (help, version, a tool session that
// only lists tools) never maps it and the many libraries it depends on.
struct CurlAPI {
  decltype(&curl_version_info) version_info;
  decltype(&curl_global_init) global_init;
  decltype(&curl_global_cleanup) global_cleanup;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_share_strerror) share_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  Inflate zlib;
};

// The names libcurl is loaded by, in the order tried: the OpenSSL build that Debian and
// Ubuntu install with libcurl4, then the GnuTLS build of libcurl3-gnutls, which desktops
// often have instead.
inline constexpr const char* kCurlLibraries[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};

// The zlib that libcurl links, whose inflate the transport decodes replies with.
inline constexpr const char* kZlibLibrary = "libz.so.1";

// A libcurl version: its number as curl_version_info gives it (0xXXYYZZ) and as people write
// it.
struct CurlVersion {
  unsigned int number;
  const char* text;
};

// The oldest libcurl the program works with: the latest "Added in" of the options and calls it
// uses (CURLOPT_PROTOCOLS_STR).
inline constexpr CurlVersion kOldestCurl{0x075500, "7.85.0"};

// A library opened by openCurl: its handle (kept open for the process) and entry points.
struct OpenedCurl {
  const char* name;
  CurlAPI api;
};

// Opens the first of the named libraries that loads, has every entry point and is no older
// than `oldest`, and kZlibLibrary beside it, without initialising them. Fails, when none does,
// with "libcurl VERSION is too old: tagmend needs libcurl OLDEST or later" when one loaded but
// was too old, else with "cannot load libcurl (install libcurl4 or libcurl3-gnutls): " and each
// library's reason, separated by "; ": the loader's message, or "NAME lacks a function this
// program needs".
base::Result<OpenedCurl> openCurl(std::span<const char* const> names,
                                  CurlVersion oldest = kOldestCurl);

// The library of kCurlLibraries, loaded and initialised on first use and the same on every
// call; fails with openCurl's message, or "cannot initialize libcurl".
base::Result<const CurlAPI*> curlAPI();

}  // namespace platform
