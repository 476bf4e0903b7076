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
                      const std::string& cause) {
  return Error(
      base::redact(methodTitle(method) + " " + base::quoted(url) + ": " + cause, config.APIKey));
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
  std::string scheme = base::toLowerASCII(target.scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && base::isLoopbackHost(target.hostname())) return {};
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
constexpr std::string_view kAcceptedAs = "; the service accepted it as job ";

}  // namespace

std::string acceptedJobIDIn(const base::Error& err) {
  const std::string& message = err.message();
  std::size_t at = message.rfind(kAcceptedAs);
  if (at == std::string::npos) return {};
  at += kAcceptedAs.size();
  return message.substr(at, message.find(';', at) - at);
}

bool mayHaveCreatedJob(const base::Error& err) {
  return !acceptedJobIDIn(err).empty() || base::hasSuffix(err.message(), kMaybeAccepted);
}

std::string refusalOfEveryUpload(const base::Error& err) {
  std::string_view message = err.message();
  if (message.substr(0, kHTTPFailure.size()) != kHTTPFailure) return {};
  std::string_view status = message.substr(kHTTPFailure.size(), 5);
  if (status != "401: " && status != "402: " && status != "403: ") return {};
  return std::string(message.substr(0, kHTTPFailure.size() + 3));
}

base::Result<platform::HttpResponse> sendRequest(const platform::Context& ctx,
                                                 const base::Config& config,
                                                 const std::string& method, const std::string& path,
                                                 std::optional<std::string_view> body,
                                                 const std::string& contentType,
                                                 platform::BodySource* source) {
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
      // The reply to a change may be lost after the service made it.
      if (sentInFull && request.method != "GET") cause += kMaybeAccepted;
      return exchangeFailure(config, method, request.url, cause);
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
    if (!refusal.empty()) return exchangeFailure(config, method, location, refusal);

    // A followed hop is a GET without body and never carries the key.
    request.method = "GET";
    request.body.reset();
    request.bodySource = nullptr;
    std::erase_if(request.headers,
                  [](const auto& h) { return base::equalFold(h.first, "Authorization"); });
    request.url = target.toString();
    current = std::move(target);
  }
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
  if (Error err = base::validateConfig(config)) return err;
  base::Result<platform::HttpResponse> response =
      sendRequest(ctx, config, method, path, body, contentType, source);
  if (!response) return response.error();

  std::string text;
  if (Error err = readAtMost(*response->body, kMaxJSONBody + 1, text)) {
    // A reply came, so the whole request went out: a change may have been made whose reply
    // was then lost, an interruption's wait for it included.
    if (method != "GET") return Error::wrap("", err, kMaybeAccepted);
    return err;
  }
  // Size check first: an oversized error reply is reported by its size, not its status.
  if (text.size() > kMaxJSONBody) {
    return Error(std::string("API JSON response exceeded ") + kMaxJSONText);
  }
  if (std::find(accepted.begin(), accepted.end(), response->status) == accepted.end()) {
    return Error(std::string(kHTTPFailure) + std::to_string(response->status) + ": " +
                 base::redact(text, config.APIKey));
  }
  if (Error err = decodeRecord(text, record)) {
    Error invalid = Error::wrap("invalid API JSON response: ", err);
    // An accepted reply that names its job still created that job: it must not be lost.
    if (response->status == 202) {
      std::string jobID = acceptedJobID(text);
      if (!jobID.empty()) {
        return Error::wrap(
            "", invalid,
            std::string(kAcceptedAs) + jobID + "; check that job's status before sending it again");
      }
    }
    return invalid;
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
