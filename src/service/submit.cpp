#include "service/submit.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "service/jobs.h"
#include "service/request.h"

namespace service {
namespace {

using base::Error;

constexpr std::size_t kBoundaryBytes = 30;

std::string newBoundary(platform::Random& random) {
  unsigned char raw[kBoundaryBytes];
  random.fill(raw, sizeof raw);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string escapeFileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<JobResponse> submitBody(const platform::Context& ctx, const base::Config& config,
                                     std::string_view body, const std::string& contentType) {
  JobResponse job;
  if (Error err = requestJSON(ctx, config, "POST", "/jobs", body, contentType, job, {202})) {
    return err;
  }
  if (job.JobID.empty()) return Error("accepted response did not include job_id");
  return job;
}

}  // namespace

MultipartFrame multipartFrame(platform::Random& random, std::string_view fileName) {
  MultipartFrame frame;
  frame.boundary = newBoundary(random);
  frame.head = "--" + frame.boundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
               escapeFileName(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  frame.tail = "\r\n--" + frame.boundary + "--\r\n";
  return frame;
}

bool retryURLMatches(const std::string& retryURL, const std::string& baseURL,
                     const std::string& jobID) {
  if (retryURL.empty()) return false;
  base::Result<base::URL> ref = base::parseURL(retryURL);
  base::Result<base::URL> base = base::parseURL(baseURL);
  if (!ref || !base) return false;
  // A port without host name still names a host.
  if (!ref->scheme.empty() || !ref->host.empty() || !ref->port.empty() || !ref->query.empty() ||
      !ref->fragment.empty()) {
    return false;
  }
  std::string expected = base->path;
  while (!expected.empty() && expected.back() == '/') expected.pop_back();
  expected += "/jobs/" + jobID + "/retry";
  return ref->path == expected;
}

base::Result<Upload> readUpload(const platform::Context& ctx, const std::string& path) {
  platform::Files& files = ctx.os().files;
  base::Result<std::unique_ptr<platform::File>> file = files.openRead(path);
  if (!file) return file.error();
  base::Result<platform::FileInfo> info = (*file)->stat();
  if (!info) return info.error();
  if (!info->regular || info->size <= 0 || info->size > kMaxUploadBytes) {
    return Error(std::string("PDF must be a regular file between 1 byte and ") + kMaxUploadText +
                 "; the server also enforces 25 pages");
  }

  MultipartFrame frame = multipartFrame(ctx.os().random, platform::baseName(path));
  const std::size_t limit = static_cast<std::size_t>(kMaxUploadBytes) + 1;
  std::size_t room = static_cast<std::size_t>(info->size) + 1;
  // Not zeroed first: the file's bytes are read straight into place behind the head.
  Upload upload;
  upload.body = platform::largeBuffer(frame.head.size() + room + frame.tail.size());
  frame.head.copy(upload.body.get(), frame.head.size());
  const std::size_t start = frame.head.size();
  std::size_t copied = 0;
  for (;;) {
    if (copied == room) {
      if (room == limit) break;
      // The file grew since it was measured: room up to the limit, to learn by how much.
      std::unique_ptr<char[]> larger = platform::largeBuffer(start + limit + frame.tail.size());
      std::copy_n(upload.body.get(), start + copied, larger.get());
      upload.body = std::move(larger);
      room = limit;
    }
    base::Result<std::size_t> got =
        (*file)->read(upload.body.get() + start + copied, room - copied);
    if (!got) return got.error();
    if (*got == 0) break;
    copied += *got;
  }
  if (copied > static_cast<std::size_t>(kMaxUploadBytes)) {
    return Error(std::string("PDF grew beyond ") + kMaxUploadText + " during upload");
  }
  frame.tail.copy(upload.body.get() + start + copied, frame.tail.size());
  upload.dataStart = start;
  upload.dataSize = copied;
  upload.size = start + copied + frame.tail.size();
  upload.contentType = "multipart/form-data; boundary=" + frame.boundary;
  return upload;
}

base::Result<JobResponse> sendUpload(const platform::Context& ctx, const base::Config& config,
                                     const Upload& upload) {
  return submitBody(ctx, config, upload.whole(), upload.contentType);
}

base::Result<JobResponse> submitJob(const platform::Context& ctx, const base::Config& config,
                                    const std::string& path) {
  base::Result<Upload> upload = readUpload(ctx, path);
  if (!upload) return upload.error();
  return sendUpload(ctx, config, *upload);
}

base::Result<JobResponse> submitURL(const platform::Context& ctx, const base::Config& config,
                                    const std::string& url) {
  base::Result<base::URL> parsed = base::parseURL(url);
  if (!parsed ||
      !(base::equalFold(parsed->scheme, "https") || base::equalFold(parsed->scheme, "http")) ||
      (parsed->host.empty() && parsed->port.empty()) || parsed->hasUserInfo) {
    return Error("PDF URL must be an HTTP or HTTPS URL without credentials");
  }
  base::Value body = base::Value::object();
  body["url"] = url;
  base::Result<std::string> text = base::encodeJSON(body);
  if (!text) return text.error();
  return submitBody(ctx, config, *text, "application/json");
}

base::Result<JobResponse> retryJob(const platform::Context& ctx, const base::Config& config,
                                   const std::string& jobID) {
  base::Result<std::string> path = jobPath(jobID);
  if (!path) return path.error();
  base::Result<JobResponse> current = getJobStatus(ctx, config, jobID);
  if (!current) return current.error();
  if (!current->RetryAvailable) {
    return Error("job is not eligible for retry; inspect its status and document balance");
  }
  if (!retryURLMatches(current->RetryURL, config.BaseURL, jobID)) {
    return Error("API returned an unexpected retry URL");
  }
  JobResponse job;
  if (Error err =
          requestJSON(ctx, config, "POST", *path + "/retry", std::nullopt, "", job, {202})) {
    return err;
  }
  return job;
}

}  // namespace service
