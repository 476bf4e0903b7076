#include "service/request.h"

#include <algorithm>
#include <utility>

#include "base/redact.h"
#include "base/strings.h"
#include "base/url.h"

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

}  // namespace

base::Result<platform::HttpResponse> sendRequest(const platform::Context& ctx,
                                                 const base::Config& config,
                                                 const std::string& method, const std::string& path,
                                                 std::optional<std::string_view> body,
                                                 const std::string& contentType) {
  platform::HttpRequest request;
  request.method = method;
  request.url = config.BaseURL + path;
  base::Result<base::URL> current = base::parseURL(request.url);
  if (!current) return current.error();
  request.headers.emplace_back("Authorization", "Bearer " + config.APIKey);
  if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
  request.body = body;
  if (const std::string* name = unsafeHeader(request.headers)) {
    return exchangeFailure(config, method, request.url,
                           "invalid header field value for " + base::quoted(*name));
  }

  platform::Platform& os = ctx.os();
  platform::Clock::time_point deadline = os.clock.now() + os.exchangeLimit;
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();

  for (int sent = 1;; ++sent) {
    base::Result<platform::HttpResponse> response = os.http.send(request, deadline);
    if (!response) return exchangeFailure(config, method, request.url, response.error().message());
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
                        Record& record, std::initializer_list<int> accepted) {
  if (Error err = base::validateConfig(config)) return err;
  base::Result<platform::HttpResponse> response =
      sendRequest(ctx, config, method, path, body, contentType);
  if (!response) return response.error();

  std::string text;
  if (Error err = readAtMost(*response->body, kMaxJSONBody + 1, text)) return err;
  // Size check first: an oversized error reply is reported by its size, not its status.
  if (text.size() > kMaxJSONBody) return Error("API JSON response exceeded 1 MB");
  if (std::find(accepted.begin(), accepted.end(), response->status) == accepted.end()) {
    return Error("API HTTP " + std::to_string(response->status) + ": " +
                 base::redact(text, config.APIKey));
  }
  if (Error err = decodeRecord(text, record)) {
    return Error::wrap("invalid API JSON response: ", err);
  }
  return {};
}

template base::Error requestJSON<JobResponse>(const platform::Context&, const base::Config&,
                                              const std::string&, const std::string&,
                                              std::optional<std::string_view>, const std::string&,
                                              JobResponse&, std::initializer_list<int>);
template base::Error requestJSON<UsageResponse>(const platform::Context&, const base::Config&,
                                                const std::string&, const std::string&,
                                                std::optional<std::string_view>, const std::string&,
                                                UsageResponse&, std::initializer_list<int>);

}  // namespace service
