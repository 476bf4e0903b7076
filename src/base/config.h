#pragma once

#include <chrono>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/url.h"

namespace base {

// The hosted service's own address; configuration can point elsewhere.
inline constexpr const char* kDefaultBaseURL = "https://api.tagmend.io/api/v1";
// The variables that set the key, the base URL and the ledger.
inline constexpr const char* kAPIKeyVariable = "TAGMEND_API_KEY";
inline constexpr const char* kAPIURLVariable = "TAGMEND_API_URL";
// The variable that names a file holding only the key, for service accounts and containers.
inline constexpr const char* kAPIKeyFileVariable = "TAGMEND_API_KEY_FILE";
// The variable that names the ledger: a file path or a postgresql:// URL.
inline constexpr const char* kLedgerVariable = "TAGMEND_LEDGER";
// The wait for a job to end, unless --wait-timeout says otherwise, and the pause between
// two status reads of that wait.
inline constexpr Duration kDefaultWaitTimeout = std::chrono::minutes(15);
inline constexpr const char* kDefaultWaitTimeoutText = "15m";     // as the help text says it
inline constexpr const char* kDefaultWaitTimeoutUsage = "15m0s";  // as the flag usage says it
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(3);
// The longest wait --wait-timeout accepts.
inline constexpr Duration kMaxWaitTimeout = std::chrono::hours(3);
inline constexpr const char* kMaxWaitTimeoutText = "3h";  // kMaxWaitTimeout as messages say it

// What every service operation works from; a plain value copied into each. The command line
// validates it once (validateConfig) before any operation runs; the operations take it as
// valid.
struct Config {
  std::string APIKey;
  std::string BaseURL = kDefaultBaseURL;  // never ends in "/" once loaded
  Duration WaitTimeout = kDefaultWaitTimeout;
  Duration PollInterval = kDefaultPollInterval;
  // Where the ledger of paid jobs is kept: empty for the state folder's, the path of an SQLite
  // database, or the postgresql:// URL of a team ledger. validateConfig does not read it.
  std::string Ledger;
};

// Whether the configuration may be used to talk to the service. Fails with
// "set TAGMEND_API_KEY to your organization API key",
// "API URL must be an HTTPS base URL without credentials, query or fragment" or
// "API URL must use HTTPS (HTTP is allowed only for local testing)".
Error validateConfig(const Config& config);

// Whether the program may send to this URL: HTTPS anywhere (the scheme in any letter case),
// plain HTTP only to one of the loopback names "localhost", "127.0.0.1", "::1" (the host
// without port or brackets, compared exactly).
bool isSecureOrLoopback(const URL& url);

}  // namespace base
