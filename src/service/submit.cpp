#include "service/submit.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "service/download.h"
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

// Reads on from `read` bytes into a file measured at `size`: one that goes on grew since it
// was measured, beyond the limit or not.
Error grewPast(platform::File& file, std::int64_t size, std::int64_t read) {
  char probe[64 * 1024];
  for (;;) {
    if (read > kMaxUploadBytes) {
      return Error(std::string("PDF grew beyond ") + kMaxUploadText + " during upload");
    }
    base::Result<std::size_t> got = file.read(probe, sizeof probe);
    if (!got) return got.error();
    if (*got == 0) break;
    read += static_cast<std::int64_t>(*got);
  }
  if (read > size) return Error(kGrewText);
  return {};
}

// Tells `accepted` of the job that a submission or retry made, when the service named one.
void tellAccepted(const OnAccepted& accepted, const base::Result<JobResponse>& job) {
  if (!accepted) return;
  const std::string jobID = job ? job->JobID : job.error().acceptedJobID();
  // A job that cannot be asked about cannot be followed either.
  if (jobID.empty() || !jobPath(jobID)) return;
  accepted(jobID, job ? job->Status : std::string());
}

base::Result<JobResponse> submitBody(const platform::Context& ctx, const base::Config& config,
                                     std::optional<std::string_view> body,
                                     const std::string& contentType,
                                     platform::BodySource* source = nullptr) {
  JobResponse job;
  if (Error err =
          requestJSON(ctx, config, "POST", "/jobs", body, contentType, job, {202}, source)) {
    return err;
  }
  // The service took the request all the same: a job may stand behind the empty reply.
  if (job.JobID.empty()) {
    base::Facts facts;
    facts.sentInFull = true;
    return Error("accepted response did not include job_id", facts);
  }
  return job;
}

// The multipart body of an upload, read from its file as it goes out: the frame's head, the
// bytes read when the file was opened, the rest of the file, the frame's tail. The file must
// still hold exactly the bytes it was measured at: when it ends early or holds more, the
// source fails before the last of the file's bytes is handed on, so no whole request ever
// leaves.
class UploadBody : public platform::BodySource {
 public:
  UploadBody(Upload& upload, platform::Progress* progress)
      : upload_(upload),
        progress_(progress),
        headEnd_(static_cast<std::int64_t>(upload.frame.head.size())),
        firstEnd_(headEnd_ + static_cast<std::int64_t>(upload.firstBytes.size())),
        dataEnd_(headEnd_ + upload.size),
        total_(dataEnd_ + static_cast<std::int64_t>(upload.frame.tail.size())) {}

  std::int64_t size() const override { return total_; }

  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (failure_) return failure_;
    if (n == 0 || pos_ >= total_) return std::size_t{0};
    std::size_t got = 0;
    if (pos_ < headEnd_) {
      got = copy(upload_.frame.head, pos_, buf, n);
    } else if (pos_ < firstEnd_) {
      got = copy(upload_.firstBytes, pos_ - headEnd_, buf, n);
    } else if (pos_ < dataEnd_) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(n), dataEnd_ - pos_));
      base::Result<std::size_t> read = upload_.file->read(buf, want);
      if (!read) return fail(read.error());
      if (*read == 0) return fail(Error(kShrankText));
      got = *read;
    } else {
      got = copy(upload_.frame.tail, pos_ - dataEnd_, buf, n);
    }
    // The end of the file is proved before its last bytes go out.
    if (!ended_ && pos_ + static_cast<std::int64_t>(got) >= dataEnd_) {
      if (Error err = checkEnd()) return fail(err);
      ended_ = true;
    }
    pos_ += static_cast<std::int64_t>(got);
    if (progress_ != nullptr) progress_->transferred(pos_, total_);
    return got;
  }

  // The file's first bytes stay in memory: the rest is read again from where they end.
  bool rewind() override {
    if (failure_) return false;
    if (pos_ > firstEnd_ &&
        upload_.file->seek(static_cast<std::int64_t>(upload_.firstBytes.size()))) {
      return false;
    }
    pos_ = 0;
    ended_ = false;
    return true;
  }

  // Why the body could not be produced, or no error.
  const Error& failure() const { return failure_; }

 private:
  static std::size_t copy(const std::string& from, std::int64_t at, char* buf, std::size_t n) {
    std::size_t take = std::min(n, from.size() - static_cast<std::size_t>(at));
    std::copy_n(from.data() + at, take, buf);
    return take;
  }

  Error fail(Error err) {
    failure_ = err;
    return err;
  }

  Error checkEnd() { return grewPast(*upload_.file, upload_.size, upload_.size); }

  Upload& upload_;
  platform::Progress* progress_;
  const std::int64_t headEnd_;   // where the file's bytes begin
  const std::int64_t firstEnd_;  // where those read with readUpload end
  const std::int64_t dataEnd_;   // where the file's bytes end
  const std::int64_t total_;
  std::int64_t pos_ = 0;
  bool ended_ = false;  // the file was found to end at its measured size
  Error failure_;
};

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
                 "; the server also enforces " + kMaxPagesText);
  }

  Upload upload;
  upload.path = path;
  upload.size = info->size;
  upload.frame = multipartFrame(ctx.os().random, platform::baseName(path));
  upload.firstBytes.resize(static_cast<std::size_t>(
      std::min<std::int64_t>(upload.size, static_cast<std::int64_t>(kPDFHeaderWindow))));
  for (std::size_t have = 0; have < upload.firstBytes.size();) {
    base::Result<std::size_t> got =
        (*file)->read(upload.firstBytes.data() + have, upload.firstBytes.size() - have);
    if (!got) return got.error();
    if (*got == 0) return Error(kShrankText);
    have += *got;
  }
  // The whole content is hashed once, here: what the ledger knows the file by.
  platform::Sha256 hash;
  hash.update(upload.firstBytes.data(), upload.firstBytes.size());
  std::int64_t hashed = static_cast<std::int64_t>(upload.firstBytes.size());
  char buf[64 * 1024];
  for (;;) {
    base::Result<std::size_t> got = (*file)->read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    hashed += static_cast<std::int64_t>(*got);
    if (hashed > upload.size) return grewPast(**file, upload.size, hashed);
    hash.update(buf, *got);
  }
  if (hashed < upload.size) return Error(kShrankText);
  // Empty when the library failed: the file is sent all the same, known by no content.
  upload.sha256 = hash.hexDigest();
  if (Error err = (*file)->seek(static_cast<std::int64_t>(upload.firstBytes.size()))) return err;
  upload.file = std::move(*file);
  return upload;
}

base::Result<JobResponse> sendUpload(const platform::Context& ctx, const base::Config& config,
                                     Upload& upload, const OnAccepted& accepted) {
  UploadBody body(upload, ctx.progress());
  base::Result<JobResponse> job =
      submitBody(ctx, config, std::nullopt, upload.contentType(), &body);
  // The request was cut short by the file itself: its own words say why.
  if (body.failure()) return body.failure();
  tellAccepted(accepted, job);
  return job;
}

base::Result<JobResponse> submitJob(const platform::Context& ctx, const base::Config& config,
                                    const std::string& path, const OnAccepted& accepted) {
  base::Result<Upload> upload = readUpload(ctx, path);
  if (!upload) return upload.error();
  return sendUpload(ctx, config, *upload, accepted);
}

base::Result<JobResponse> submitURL(const platform::Context& ctx, const base::Config& config,
                                    const std::string& url, const OnAccepted& accepted) {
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
  base::Result<JobResponse> job = submitBody(ctx, config, *text, "application/json");
  tellAccepted(accepted, job);
  return job;
}

base::Result<JobResponse> retryJob(const platform::Context& ctx, const base::Config& config,
                                   const std::string& jobID, const OnAccepted& accepted) {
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
    tellAccepted(accepted, err);
    return err;
  }
  // The retry's reply need not name the job again: it is the job retried.
  JobResponse named = job;
  if (named.JobID.empty()) named.JobID = jobID;
  tellAccepted(accepted, named);
  return job;
}

}  // namespace service
