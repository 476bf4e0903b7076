#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"

namespace service {

inline constexpr std::int64_t kMaxUploadBytes = 25 * 1024 * 1024;
inline constexpr const char* kMaxUploadText = "25 MB";  // kMaxUploadBytes as messages say it
// The page limit of a standard document, which the service enforces, as messages say it; its
// number (kMaxPages) is read from the text, so that the two never disagree.
inline constexpr const char* kMaxPagesText = "25 pages";
constexpr std::int64_t leadingNumber(const char* text) {
  std::int64_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) n = n * 10 + (*text - '0');
  return n;
}
inline constexpr std::int64_t kMaxPages = leadingNumber(kMaxPagesText);

// The framing of a multipart form with one part "file": everything before the file's bytes
// and everything after them, around a boundary of 60 hex digits drawn afresh.
struct MultipartFrame {
  std::string boundary;
  std::string head;
  std::string tail;
};
MultipartFrame multipartFrame(platform::Random& random, std::string_view fileName);

// Whether a job's announced retry URL is the relative reference to its own retry path below
// the base URL: no scheme, host, query or fragment, and a decoded path equal to the base
// URL's path (trailing "/" removed) + "/jobs/" + jobID + "/retry".
bool retryURLMatches(const std::string& retryURL, const std::string& baseURL,
                     const std::string& jobID);

// A local file opened for its upload: measured, its first bytes read, the rest read while the
// body goes out (sendUpload).
struct Upload {
  std::string path;  // as given
  std::unique_ptr<platform::File> file;
  std::int64_t size = 0;   // the file's size, measured on the open file
  std::string firstBytes;  // its first bytes, up to kPDFHeaderWindow, already read
  MultipartFrame frame;
  std::string sha256;  // of the file's content as opened; empty when it could not be hashed

  std::string contentType() const { return "multipart/form-data; boundary=" + frame.boundary; }
};

// A file that changed size while its upload was read. The length of the body was declared
// before its first byte went out, so the request is ended before its body is complete: the
// service sees no whole request and makes no job.
inline constexpr const char* kShrankText = "PDF shrank during upload";
inline constexpr const char* kGrewText = "PDF grew during upload";

// Told of the job a submission or retry made, as soon as the service names it and before
// anything else is done with it: its ID and, when the reply was a usable record, its status.
// A reply that named a job and was unusable all the same (base::Error::acceptedJobID) is told
// too, without status.
using OnAccepted = std::function<void(const std::string& jobID, const std::string& status)>;

// Opens a regular file of 1 byte to 25 MiB for its upload, reads its first bytes and hashes
// its whole content; nothing is sent. Fails with the file system's error, "PDF must be a regular
// file between 1 byte and 25 MB; the server also enforces 25 pages" or kShrankText.
base::Result<Upload> readUpload(const platform::Context& ctx, const std::string& path);

// Sends an upload as a new job, reading the file as the body goes out, with the length
// measured when it was opened, and tells `accepted` of the job the service accepted. Reports the
// bytes of the body sent to the context's progress. Fails with "PDF grew beyond 25 MB during
// upload", kGrewText or kShrankText when the file changed size meanwhile (nothing was submitted
// then), the file system's error, "accepted response did not include job_id" or a request failure.
base::Result<JobResponse> sendUpload(const platform::Context& ctx, const base::Config& config,
                                     Upload& upload, const OnAccepted& accepted = {});

// Uploads a local PDF of 1 byte to 25 MiB as a new job: readUpload, then sendUpload. Fails with the
// file system's error, "PDF must be a regular file between 1 byte and 25 MB; the server also
// enforces 25 pages", "PDF grew beyond 25 MB during upload", kGrewText, kShrankText, "accepted
// response did not include job_id" or a request failure.
base::Result<JobResponse> submitJob(const platform::Context& ctx, const base::Config& config,
                                    const std::string& path, const OnAccepted& accepted = {});

// Hands the service a public PDF URL; `accepted` hears of the job. Fails with "PDF URL must be
// an HTTP or HTTPS URL without credentials", "accepted response did not include job_id" or a
// request failure.
base::Result<JobResponse> submitURL(const platform::Context& ctx, const base::Config& config,
                                    const std::string& url, const OnAccepted& accepted = {});

// Sends an eligible job back into processing; `accepted` hears of the job retried. Fails with
// "invalid job ID", "job is not eligible for retry; inspect its status and document balance", "API
// returned an unexpected retry URL" or a request failure.
base::Result<JobResponse> retryJob(const platform::Context& ctx, const base::Config& config,
                                   const std::string& jobID, const OnAccepted& accepted = {});

}  // namespace service
