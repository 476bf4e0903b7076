/*
 * Plays the job service in memory for requests that reach a FakeHttp. The constructor installs a
 * handler that offers a request to intercept and, without a reply from it, passes it on to serve,
 * which routes by method and path. An upload stores the job's final status in jobs_ at once, so
 * later reads need no progress in between.
 */
#include "support/fake_service.h"

#include <string_view>

namespace testsupport {

const std::string& FakeService::artifact() {
  static const std::string pdf = [] {
    PDFShape shape;
    shape.tagged = true;
    shape.lang = "en";
    return makePDF(shape);
  }();
  return pdf;
}

FakeService::FakeService(FakeHttp& http) {
  // The handler holds this object's address, so the object must stay in place for as long as the
  // FakeHttp may call it. Replies queued on the FakeHttp go first, and neither intercept nor serve
  // sees the requests they answer.
  http.answer([this](const platform::HttpRequest& request) {
    if (intercept) {
      if (std::optional<FakeHttp::Reply> reply = intercept(request)) return *reply;
    }
    return serve(request);
  });
}

std::string FakeService::pathOf(const platform::HttpRequest& request) {
  const std::string_view base = kBaseURL;
  if (request.url.compare(0, base.size(), base) != 0) return {};
  return request.url.substr(base.size());
}

FakeHttp::Reply FakeService::serve(const platform::HttpRequest& request) {
  const std::string path = pathOf(request);
  // Nothing is escaped here: ids are "J" and a number, and statuses are fixed words.
  auto job = [](const std::string& id, const std::string& status) {
    std::string record = R"({"job_id":")" + id + R"(","status":")" + status + R"(","pages":1)";
    if (status == "completed" || status == "needs_human_review") {
      record += R"(,"download_url":"/jobs/)" + id + R"(/pdf")";
    }
    if (status == "failed") record += R"(,"error":"damaged")";
    if (status == "failed" || status == "needs_human_review") {
      record += R"(,"retry_available":true,"retry_url":"/api/v1/jobs/)" + id + R"(/retry")";
    }
    return record + "}";
  };
  if (request.method == "POST" && path == "/jobs") {
    // The whole body is searched, and "review" wins when "fail" occurs too.
    std::string name = request.body ? std::string(*request.body) : std::string();
    // Jobs are never removed, so the size gives unused ids: J1, then J2.
    std::string id = "J" + std::to_string(jobs_.size() + 1);
    jobs_[id] = name.find("review") != std::string::npos ? "needs_human_review"
                : name.find("fail") != std::string::npos ? "failed"
                                                         : "completed";
    ++spent_;
    return {202, {}, job(id, "queued"), "", false};
  }
  const std::string prefix = "/jobs/";
  const std::string retry = "/retry";
  if (request.method == "POST" && path.compare(0, prefix.size(), prefix) == 0 &&
      path.ends_with(retry)) {
    // For "/jobs/J2/retry", 14 - 6 - 6 leaves the two characters "J2".
    std::string id = path.substr(prefix.size(), path.size() - prefix.size() - retry.size());
    if (jobs_.count(id) == 0) return {404, {}, R"({"error":"job not found"})", "", false};
    // The stored status stays, so a failed job reads as failed again after its retry.
    ++spent_;
    return {202, {}, job(id, "queued"), "", false};
  }
  if (request.method == "GET" && path.compare(0, prefix.size(), prefix) == 0) {
    std::string rest = path.substr(prefix.size());
    // "J1/pdf" gives the id "J1"; a bare "/pdf" is too short to count as a download.
    bool pdf = rest.size() > 4 && rest.compare(rest.size() - 4, 4, "/pdf") == 0;
    std::string id = pdf ? rest.substr(0, rest.size() - 4) : rest;
    auto found = jobs_.find(id);
    if (found == jobs_.end()) return {404, {}, R"({"error":"job not found"})", "", false};
    if (pdf) return {200, {}, artifact(), "", false};
    return {200, {}, job(id, found->second), "", false};
  }
  return {404, {}, R"({"error":"not found"})", "", false};
}

}  // namespace testsupport
