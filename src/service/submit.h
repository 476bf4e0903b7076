#pragma once

#include <cstddef>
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

// A local file read into the whole multipart body of its upload.
struct Upload {
  std::unique_ptr<char[]> body;
  std::size_t size = 0;       // bytes of the whole body
  std::size_t dataStart = 0;  // where the file's bytes begin in it
  std::size_t dataSize = 0;   // how many there are
  std::string contentType;    // "multipart/form-data; boundary=" and the boundary

  std::string_view whole() const { return {body.get(), size}; }
  std::string_view data() const { return {body.get() + dataStart, dataSize}; }
};

// Reads a regular file of 1 byte to 25 MiB into its upload body; nothing is sent. Fails with
// the file system's error, "PDF must be a regular file between 1 byte and 25 MB; the server
// also enforces 25 pages" or "PDF grew beyond 25 MB during upload".
base::Result<Upload> readUpload(const platform::Context& ctx, const std::string& path);

// Sends an upload as a new job. Fails with "accepted response did not include job_id" or a
// request failure.
base::Result<JobResponse> sendUpload(const platform::Context& ctx, const base::Config& config,
                                     const Upload& upload);

// Uploads a local PDF of 1 byte to 25 MiB as a new job: readUpload, then sendUpload. Fails with the
// file system's error, "PDF must be a regular file between 1 byte and 25 MB; the server also
// enforces 25 pages", "PDF grew beyond 25 MB during upload", "accepted response did not include
// job_id" or a request failure.
base::Result<JobResponse> submitJob(const platform::Context& ctx, const base::Config& config,
                                    const std::string& path);

// Hands the service a public PDF URL. Fails with "PDF URL must be an HTTP or HTTPS URL
// without credentials", "accepted response did not include job_id" or a request failure.
base::Result<JobResponse> submitURL(const platform::Context& ctx, const base::Config& config,
                                    const std::string& url);

// Sends an eligible job back into processing. Fails with "invalid job ID", "job is not
// eligible for retry; inspect its status and document balance", "API returned an unexpected
// retry URL" or a request failure.
base::Result<JobResponse> retryJob(const platform::Context& ctx, const base::Config& config,
                                   const std::string& jobID);

}  // namespace service
