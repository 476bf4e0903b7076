/*
 * Answers the service API's requests: serveAPI checks the key and the base path, splits the rest
 * of the path into decoded segments and picks a JobStore call by their number, their names and the
 * method. The store's Reply goes back through send, as a PDF or as JSON. New jobs go through
 * submit, which accepts a multipart upload or a JSON object with a URL. Nothing is kept here
 * between requests.
 */
#include "service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "multipart.h"

namespace sandbox {

namespace {

// 25 * 1024 * 1024 bytes; a file of exactly this size still passes the check in submit.
constexpr size_t kMaxUploadBytes = 26214400;

void sendJSON(httplib::Response& response, int status, const nlohmann::json& body) {
  // With its default handler dump throws on a string that isn't valid UTF-8; replace writes U+FFFD
  // instead, so that a reply still goes out.
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

void sendError(httplib::Response& response, int status, const std::string& message) {
  sendJSON(response, status, {{"error", message}});
}

void send(httplib::Response& response, const Reply& reply) {
  if (reply.pdf) {
    response.status = reply.status;
    response.set_content(*reply.pdf, "application/pdf");
  } else {
    sendJSON(response, reply.status, reply.body);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands: "%41" gives "A", while "%4" and
    // "%zz" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded slash stays inside its segment: "jobs/a%2Fb" gives "jobs"
// and "a/b". A trailing slash adds no segment, but "jobs//pdf" has an empty one in the middle.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    out.push_back(percentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

void submit(const httplib::Request& request, httplib::Response& response, JobStore& jobs) {
  const std::string contentType = request.get_header_value("Content-Type");
  if (startsWithIgnoringCase(contentType, "multipart/form-data")) {
    auto parts = parseMultipart(contentType, request.body);
    if (!parts) return sendError(response, 400, "malformed multipart body");
    auto file = std::find_if(parts->begin(), parts->end(),
                             [](const FormPart& part) { return part.name == "file"; });
    if (file == parts->end()) return sendError(response, 400, "missing form part \"file\"");
    if (file->data.size() > kMaxUploadBytes) {
      return sendError(response, 413, "file exceeds the 25 MB document limit");
    }
    if (file->data.empty()) return sendError(response, 400, "file is empty");
    std::string name = file->filename.value_or("");
    // An absent filename and an empty one both end up with this name.
    if (name.empty()) name = "document.pdf";
    return send(response, jobs.submitUpload(std::move(name), std::string(file->data)));
  }
  // The false turns exceptions off: malformed text gives a discarded value, which the next check
  // answers with 400.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return sendError(response, 400, "request body must be multipart/form-data or JSON");
  }
  auto url = body.find("url");
  if (url == body.end() || !url->is_string()) {
    return sendError(response, 400, "\"url\" must be a string");
  }
  const std::string text = url->get<std::string>();
  if (!startsWithIgnoringCase(text, "http://") && !startsWithIgnoringCase(text, "https://")) {
    return sendError(response, 400, "\"url\" must be an http or https URL");
  }
  send(response, jobs.submitURL(text));
}

}  // namespace

void serveAPI(const httplib::Request& request, const std::string& rawPath,
              httplib::Response& response, JobStore& jobs, const ServiceSettings& settings) {
  // Comes before any routing, so a wrong key gets 401 even for a path that doesn't exist.
  if (request.get_header_value("Authorization") != "Bearer " + settings.apiKey) {
    return sendError(response, 401, "invalid API key");
  }
  const std::string& base = settings.basePath;
  // The base must end at a segment boundary: with "/api/v1" as base, "/api/v1/jobs" passes, while
  // "/api/v10/jobs" and "/api/v1" alone get 404. With an empty base the path only has to start
  // with "/".
  if (rawPath.compare(0, base.size(), base) != 0 || rawPath.size() == base.size() ||
      rawPath[base.size()] != '/') {
    return sendError(response, 404, "not found");
  }
  const std::vector<std::string> parts =
      segments(std::string_view(rawPath).substr(base.size() + 1));
  const std::string& method = request.method;
  const bool get = method == "GET" || method == "HEAD";

  if (parts.size() == 1 && parts[0] == "usage") {
    if (!get) return sendError(response, 405, "method not allowed");
    return send(response, jobs.usage());
  }
  // There are no parts when the path is the base and a single "/", so this is tested before
  // parts[0] is read.
  if (parts.empty() || parts[0] != "jobs") return sendError(response, 404, "not found");
  if (parts.size() == 1) {
    if (method != "POST") return sendError(response, 405, "method not allowed");
    return submit(request, response, jobs);
  }
  const std::string& id = parts[1];
  if (parts.size() == 2) {
    if (!get) return sendError(response, 405, "method not allowed");
    return send(response, jobs.read(id));
  }
  if (parts.size() == 3 && parts[2] == "retry") {
    if (method != "POST") return sendError(response, 405, "method not allowed");
    return send(response, jobs.retry(id));
  }
  if (parts.size() == 3 && parts[2] == "pdf") {
    if (!get) return sendError(response, 405, "method not allowed");
    return send(response, jobs.artifact(id));
  }
  sendError(response, 404, "not found");
}

}  // namespace sandbox
