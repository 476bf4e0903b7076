#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "platform/http.h"
#include "service/records.h"

namespace service {

inline constexpr std::size_t kMaxJSONBody = 1 << 20;  // 1 MiB
inline constexpr const char* kMaxJSONText = "1 MB";   // kMaxJSONBody as messages say it
inline constexpr int kMaxRedirects = 4;

// The longest an HTTP exchange waits for the other side: to connect, for the reply's head once
// the request went out, and for the next bytes of a request or reply body while they move (a
// transfer that keeps moving goes on). A context's deadline bounds the whole exchange.
inline constexpr platform::Duration kExchangeLimit = std::chrono::seconds(120);

// Ends the failure of a POST whose whole request went out before the exchange failed.
inline constexpr const char* kMaybeAccepted =
    "; the request was sent in full, so the service may have accepted it";

// One authenticated exchange with base URL + path (the configuration already validated),
// each hop under the exchange time limit and all of it under the context's deadline: follows at
// most four redirects of a GET (without "Authorization"), refuses any redirect of a POST with "API
// mutation redirected; no credentials forwarded", a fifth with "too many redirects", plain HTTP
// outside the loopback names with "download redirect must use HTTPS". A header value holding CR, LF
// or NUL (a key or content type) sends nothing and fails with `invalid header field value for
// "NAME"`. A failure before the final reply reads `Get "URL": cause` with the key redacted,
// followed by kMaybeAccepted for a POST that had gone out in full (then sentInFull); one that an
// interruption ended is interrupted. A body source, when given, takes the place of `body`. The
// returned body keeps honouring the exchange's limits. `*redirected`, when given, tells whether
// the reply came from an address a redirect named.
base::Result<platform::HttpResponse> sendRequest(
    const platform::Context& ctx, const base::Config& config, const std::string& method,
    const std::string& path, std::optional<std::string_view> body, const std::string& contentType,
    platform::BodySource* source = nullptr, bool* redirected = nullptr);

// The failure text of a 401 or 403 that came from an address a redirect named, where the key
// never goes: "the service answered %d at the address it redirected to; the key is not sent
// across a redirect". Empty for any other reply, which its caller words as before.
std::string redirectedRefusal(int status, bool redirected);

// Reads the body into `out` until its end or until `out` holds `limit` bytes; fails with the
// reading error, keeping what was read.
base::Error readAtMost(platform::HttpBody& body, std::size_t limit, std::string& out);

// One authenticated JSON exchange, decoded into `record` (JobResponse or UsageResponse).
// Fails with a transport failure, a failure to read the reply, "API JSON response exceeded
// 1 MB", "API HTTP %d: %s" or "invalid API JSON response: %w"; the last is followed, for an
// accepted reply (202) that names a valid job ID, by "; the service accepted it as job %s;
// check that job's status before sending it again", and that job is the error's
// acceptedJobID; a 401 or 403 reached through a redirect fails with redirectedRefusal's text
// instead of "API HTTP %d: %s", and any reply so reached is redirected, so that it reads as no
// refusal of the key. A failure after a POST went out in full carries sentInFull; unless the
// service refused the request with a 4xx reply or the message names the accepted job, its
// message ends in kMaybeAccepted. A reply of a status not accepted is the error's httpStatus,
// and its Retry-After in seconds, when it has one, the error's retryAfter.
template <class Record>
base::Error requestJSON(const platform::Context& ctx, const base::Config& config,
                        const std::string& method, const std::string& path,
                        std::optional<std::string_view> body, const std::string& contentType,
                        Record& record, std::initializer_list<int> accepted,
                        platform::BodySource* source = nullptr);

// The error with its interrupted fact set when the run was asked to stop: what failed while it
// stopped failed because of that.
base::Error noteInterruption(const platform::Context& ctx, const base::Error& err);

// Whether a failed submission or retry may still have made a job and reserved its credit:
// its whole request went out and the service did not refuse it with a 4xx reply.
bool mayHaveCreatedJob(const base::Error& err);

}  // namespace service
