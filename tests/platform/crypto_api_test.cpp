// Loading libcrypto and libqpdf at run time, and the runs of the program that never load them,
// libcurl, SQLite, libcsv or libxml2.
#include "platform/crypto_api.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "platform/qpdf_api.h"
#include "platform/sha256.h"
#include "support/fakes.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

constexpr const char* kCryptoReason = "cannot load libcrypto (install libssl3): ";
constexpr const char* kDigestOfABC =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The digest of "abc" through the entry points, in two pieces.
std::string digestOfABC(const platform::CryptoAPI& api) {
  EVP_MD_CTX* ctx = api.md_ctx_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = ctx != nullptr && api.digest_init(ctx, api.sha256(), nullptr) == 1 &&
            api.digest_update(ctx, "a", 1) == 1 && api.digest_update(ctx, "bc", 2) == 1 &&
            api.digest_final(ctx, digest, &size) == 1;
  api.md_ctx_free(ctx);
  return ok ? platform::hexOf(digest, size) : "";
}

TEST(OpenCrypto, TakesTheFirstNameThatLoadsWithEveryEntryPoint) {
  struct Case {
    std::vector<const char*> names;
    std::string wantError;  // empty: the library opens
  };
  const Case cases[] = {
      {{"libcrypto.so.3"}, ""},
      {{"libtagmend-absent.so.3", "libcrypto.so.3"}, ""},
      // A library that loads but is no libcrypto is passed over.
      {{"libz.so.1", "libcrypto.so.3"}, ""},
      {{"libtagmend-absent.so.3"},
       std::string(kCryptoReason) +
           "libtagmend-absent.so.3: cannot open shared object file: No such file or directory"},
      {{"libtagmend-absent.so.3", "libz.so.1"},
       std::string(kCryptoReason) +
           "libtagmend-absent.so.3: cannot open shared object file: No such file or directory; "
           "libz.so.1 lacks a function this program needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    base::Result<platform::CryptoAPI> opened = platform::openCrypto(c.names);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(c.wantError, opened.error().message());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(kDigestOfABC, digestOfABC(*opened));
  }
}

TEST(OpenQpdf, TakesTheFirstNameThatLoadsWithEveryEntryPoint) {
  constexpr const char* kQpdfReason = "cannot load qpdf (install libqpdf29): ";
  struct Case {
    std::vector<const char*> names;
    std::string wantError;  // empty: the library opens
  };
  const Case cases[] = {
      {{"libqpdf.so.29"}, ""},
      {{"libtagmend-absent.so.29", "libqpdf.so.29"}, ""},
      {{"libz.so.1", "libqpdf.so.29"}, ""},
      {{"libtagmend-absent.so.29"},
       std::string(kQpdfReason) +
           "libtagmend-absent.so.29: cannot open shared object file: No such file or directory"},
      {{"libz.so.1"}, std::string(kQpdfReason) + "libz.so.1 lacks a function this program needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    base::Result<platform::QpdfAPI> opened = platform::openQpdf(c.names);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(c.wantError, opened.error().message());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(std::string("11."), std::string(opened->get_qpdf_version()).substr(0, 3));
  }
}

TEST(Sha256, DigestsBytesGivenInPiecesOnce) {
  platform::Sha256 hash;
  hash.update("a", 1);
  hash.update("", 0);
  hash.update("bc", 2);
  EXPECT_EQ(kDigestOfABC, hash.hexDigest());
  EXPECT_FALSE(hash.error());
  // A digest is taken once.
  EXPECT_EQ("", hash.hexDigest());

  platform::Sha256 empty;
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", empty.hexDigest());
}

// The libraries a run of the program loaded, by the names the dynamic loader reports
// (LD_DEBUG=files on standard error): those it links and those it opens at run time.
std::set<std::string> librariesLoaded(const std::string& trace) {
  static const std::regex kFile(R"(\bfile=([^ ]+) \[)");
  std::set<std::string> names;
  for (std::sregex_iterator it(trace.begin(), trace.end(), kFile), end; it != end; ++it) {
    std::string path = (*it)[1];
    names.insert(path.substr(path.rfind('/') + 1));
  }
  return names;
}

bool loadsCurl(const std::set<std::string>& loaded) {
  return loaded.count("libcurl.so.4") + loaded.count("libcurl-gnutls.so.4") > 0;
}

class LibrariesPerRun : public ::testing::Test {
 protected:
  // The run with the loader's trace of the libraries it loads on standard error.
  testsupport::RunResult run(const std::vector<std::string>& args, const std::string& input,
                             const std::string& key, const std::string& url) {
    return testsupport::runTagmend(
        args, {{"TAGMEND_API_KEY", key}, {"TAGMEND_API_URL", url}, {"LD_DEBUG", "files"}}, input,
        home.path());
  }

  testsupport::TempDir home;
};

// A run that neither hashes, reads a PDF, speaks HTTP, keeps a record nor writes a report maps
// none of the libraries for that, nor what they pull in.
TEST_F(LibrariesPerRun, ARunThatHashesNothingNeverLoadsLibcrypto) {
  const std::string session =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {{{"version"}, ""}, {{"--help"}, ""}, {{"mcp-serve"}, session}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testsupport::RunResult r = run(c.args, c.input, "key-1", "http://127.0.0.1:9/api/v1");
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> loaded = librariesLoaded(r.err);
    // The trace names what every run links.
    ASSERT_EQ(1u, loaded.count("libc.so.6")) << r.err;
    EXPECT_EQ(0u, loaded.count("libcrypto.so.3")) << r.err;
    EXPECT_EQ(0u, loaded.count("libsqlite3.so.0")) << r.err;
    EXPECT_EQ(0u, loaded.count("libcsv.so.3")) << r.err;
    EXPECT_EQ(0u, loaded.count("libxml2.so.2")) << r.err;
    EXPECT_EQ(0u, loaded.count("libqpdf.so.29")) << r.err;
    EXPECT_FALSE(loadsCurl(loaded)) << r.err;
  }
}

// The same trace shows each library once a run needs it: a fix hashes the file, reads it
// locally and sends it.
TEST_F(LibrariesPerRun, AFixLoadsBothWhenItNeedsThem) {
  testsupport::Sandbox sandbox({"--job-ms", "0"});
  std::string pdf = home.write("report.pdf", testsupport::tinyPDF());
  testsupport::RunResult r = run({pdf}, "", sandbox.apiKey(), sandbox.baseURL());
  ASSERT_EQ(0, r.exitCode) << r.err;
  std::set<std::string> loaded = librariesLoaded(r.err);
  EXPECT_EQ(1u, loaded.count("libcrypto.so.3")) << r.err;
  EXPECT_EQ(1u, loaded.count("libsqlite3.so.0")) << r.err;
  EXPECT_EQ(1u, loaded.count("libqpdf.so.29")) << r.err;
  EXPECT_TRUE(loadsCurl(loaded)) << r.err;
  // It writes no report.
  EXPECT_EQ(0u, loaded.count("libcsv.so.3")) << r.err;
  EXPECT_EQ(0u, loaded.count("libxml2.so.2")) << r.err;
  // The ledger knows the job by the digest of the file's content.
  platform::Sha256 hash;
  std::optional<std::string> content = testsupport::readFile(pdf);
  ASSERT_TRUE(content);
  hash.update(content->data(), content->size());
  testsupport::OfflinePlatform p;
  p.env.set("HOME", home.path());
  ledger::Opened opened = ledger::open(p.os, base::Config{});
  ASSERT_TRUE(opened.ledger) << opened.notice;
  base::Result<std::optional<ledger::Job>> job = opened.ledger->latest(
      sandbox.baseURL(), {static_cast<std::int64_t>(content->size()), hash.hexDigest()});
  ASSERT_TRUE(job);
  EXPECT_TRUE(*job);
}

}  // namespace
