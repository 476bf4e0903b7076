#include "service/request.h"

#include <algorithm>
#include <utility>

#include "base/json_members.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/url.h"
#include "service/jobs.h"

namespace service {
namespace {

using base::Error;

// "GET" reads "Get" in failure texts.
std::string methodTitle(const std::string& method) {
  std::string out = base::toLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

Error exchangeFailure(const base::Config& config, const std::string& method, const std::string& url,
                      const std::string& cause, base::Facts facts = {}) {
  return Error(
      base::redact(methodTitle(method) + " " + base::quoted(url) + ": " + cause, config.APIKey),
      std::move(facts));
}

// The first header whose value would end the header line early or cut it: CR, LF or NUL.
const std::string* unsafeHeader(const platform::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return &name;
  }
  return nullptr;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why the next hop of a redirect chain is refused, or empty when it may be sent. `sent`
// counts the requests of this exchange so far.
std::string redirectRefusal(int sent, const std::string& firstMethod, const base::URL& target) {
  if (sent > kMaxRedirects) return "too many redirects";
  if (firstMethod != "GET") return "API mutation redirected; no credentials forwarded";
  if (base::isSecureOrLoopback(target)) return {};
  return "download redirect must use HTTPS";
}

// The job ID of a reply that does not decode as a record, when it is an object whose
// "job_id", matched as a record's member is, is a valid job ID; else empty.
std::string acceptedJobID(std::string_view text) {
  // The parser of records skips a byte order mark at the start.
  std::optional<std::vector<base::JSONMember>> members =
      base::objectMembers(base::withoutByteOrderMark(text));
  if (!members) return {};
  static constexpr std::string_view kJobID[] = {"job_id"};
  std::string jobID;
  for (const base::JSONMember& m : *members) {
    if (base::fieldFor(m.name, kJobID)) {
      jobID = m.value.starts_with('"') ? base::unquoteJSON(m.value) : std::string();
    }
  }
  if (jobID.empty() || !jobPath(jobID)) return {};
  return jobID;
}

constexpr std::string_view kHTTPFailure = "API HTTP ";

bool isClientRefusal(int status) { return status >= 400 && status < 500; }

// The longest wait a Retry-After is taken at; a larger one reads as this.
constexpr int kMaxRetryAfter = 24 * 60 * 60;

// A Retry-After of delta-seconds, or -1 for none or another form (an HTTP date).
int retryAfterSeconds(std::string_view header) {
  const std::string value = base::trimSpace(header);
  if (value.empty() || value.size() > 10) return -1;
  long long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    seconds = seconds * 10 + (c - '0');
  }
  return static_cast<int>(std::min<long long>(seconds, kMaxRetryAfter));
}

}  // namespace

base::Error noteInterruption(const platform::Context& ctx, const base::Error& err) {
  if (!err || err.interrupted() || !ctx.interrupted()) return err;
  base::Facts facts = err.facts();
  facts.interrupted = true;
  return Error(err.message(), std::move(facts));
}

bool mayHaveCreatedJob(const base::Error& err) {
  return err.sentInFull() && !isClientRefusal(err.httpStatus());
}

base::Result<platform::HttpResponse> sendRequest(const platform::Context& ctx,
                                                 const base::Config& config,
                                                 const std::string& method, const std::string& path,
                                                 std::optional<std::string_view> body,
                                                 const std::string& contentType,
                                                 platform::BodySource* source, bool* redirected) {
  if (redirected != nullptr) *redirected = false;
  platform::HttpRequest request;
  request.method = method;
  request.url = config.BaseURL + path;
  base::Result<base::URL> current = base::parseURL(request.url);
  if (!current) return current.error();
  request.headers.emplace_back("Authorization", "Bearer " + config.APIKey);
  if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
  request.body = body;
  request.bodySource = source;
  if (const std::string* name = unsafeHeader(request.headers)) {
    return exchangeFailure(config, method, request.url,
                           "invalid header field value for " + base::quoted(*name));
  }

  platform::Platform& os = ctx.os();
  platform::ExchangeLimits limits{kExchangeLimit};
  if (ctx.deadline()) limits.deadline = *ctx.deadline();

  bool sentInFull = false;
  request.sent = &sentInFull;
  for (int sent = 1;; ++sent) {
    base::Result<platform::HttpResponse> response = os.http.send(request, limits);
    if (!response) {
      std::string cause = response.error().message();
      base::Facts facts;
      // The reply to a change may be lost after the service made it.
      facts.sentInFull = sentInFull && request.method != "GET";
      if (facts.sentInFull) cause += kMaybeAccepted;
      return noteInterruption(
          ctx, exchangeFailure(config, method, request.url, cause, std::move(facts)));
    }
    std::string location = response->header("Location");
    if (!isRedirect(response->status) || location.empty()) return response;

    base::Result<base::URL> ref = base::parseURL(location);
    if (!ref) {
      return exchangeFailure(config, method, request.url,
                             "failed to parse Location header " + base::quoted(location) + ": " +
                                 ref.error().message());
    }
    base::URL target = base::resolveReference(*current, *ref);
    std::string refusal = redirectRefusal(sent, method, target);
    if (!refusal.empty()) {
      // A change answered with a redirect reached the service all the same.
      base::Facts facts;
      facts.sentInFull = method != "GET";
      return exchangeFailure(config, method, location, refusal, std::move(facts));
    }

    // A followed hop is a GET without body and never carries the key.
    request.method = "GET";
    request.body.reset();
    request.bodySource = nullptr;
    std::erase_if(request.headers,
                  [](const auto& h) { return base::equalFold(h.first, "Authorization"); });
    request.url = target.toString();
    current = std::move(target);
    if (redirected != nullptr) *redirected = true;
  }
}

std::string redirectedRefusal(int status, bool redirected) {
  if (!redirected || (status != 401 && status != 403)) return {};
  return "the service answered " + std::to_string(status) +
         " at the address it redirected to; the key is not sent across a redirect";
}

base::Error readAtMost(platform::HttpBody& body, std::size_t limit, std::string& out) {
  char buf[16 * 1024];
  while (out.size() < limit) {
    base::Result<std::size_t> got = body.read(buf, std::min(sizeof buf, limit - out.size()));
    if (!got) return got.error();
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return {};
}

template <class Record>
base::Error requestJSON(const platform::Context& ctx, const base::Config& config,
                        const std::string& method, const std::string& path,
                        std::optional<std::string_view> body, const std::string& contentType,
                        Record& record, std::initializer_list<int> accepted,
                        platform::BodySource* source) {
  bool redirected = false;
  base::Result<platform::HttpResponse> response =
      sendRequest(ctx, config, method, path, body, contentType, source, &redirected);
  if (!response) return response.error();

  const int status = response->status;
  const bool acceptedStatus = std::find(accepted.begin(), accepted.end(), status) != accepted.end();
  // A reply came, so the whole request had gone out: a change may have been made, unless the
  // service refused it.
  base::Facts facts;
  facts.sentInFull = method != "GET";
  if (!acceptedStatus) {
    facts.httpStatus = status;
    facts.retryAfter = retryAfterSeconds(response->header("Retry-After"));
    facts.redirected = redirected;
  }
  auto fail = [&](std::string message) {
    if (facts.sentInFull && !isClientRefusal(status)) message += kMaybeAccepted;
    return noteInterruption(ctx, Error(std::move(message), facts));
  };

  std::string text;
  if (Error err = readAtMost(*response->body, kMaxJSONBody + 1, text)) return fail(err.message());
  // Size check first: an oversized error reply is reported by its size, not its status.
  if (text.size() > kMaxJSONBody) {
    return fail(std::string("API JSON response exceeded ") + kMaxJSONText);
  }
  if (!acceptedStatus) {
    if (std::string refused = redirectedRefusal(status, redirected); !refused.empty()) {
      return fail(std::move(refused));
    }
    return fail(std::string(kHTTPFailure) + std::to_string(status) + ": " +
                base::redact(text, config.APIKey));
  }
  if (Error err = decodeRecord(text, record)) {
    std::string invalid = "invalid API JSON response: " + err.message();
    // An accepted reply that names its job still created that job: it must not be lost.
    if (status == 202) {
      std::string jobID = acceptedJobID(text);
      if (!jobID.empty()) {
        facts.acceptedJobID = jobID;
        return noteInterruption(ctx, Error(invalid + "; the service accepted it as job " + jobID +
                                               "; check that job's status before sending it again",
                                           facts));
      }
    }
    return fail(std::move(invalid));
  }
  return {};
}

template base::Error requestJSON<JobResponse>(const platform::Context&, const base::Config&,
                                              const std::string&, const std::string&,
                                              std::optional<std::string_view>, const std::string&,
                                              JobResponse&, std::initializer_list<int>,
                                              platform::BodySource*);
template base::Error requestJSON<UsageResponse>(const platform::Context&, const base::Config&,
                                                const std::string&, const std::string&,
                                                std::optional<std::string_view>, const std::string&,
                                                UsageResponse&, std::initializer_list<int>,
                                                platform::BodySource*);

}  // namespace service
