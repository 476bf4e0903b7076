/*
 * Fetches job and usage records from the service through requestJSON, which accepts status 200
 * alone here. A job ID passes jobPath before it becomes part of a request path, and the record
 * that comes back is checked against that ID.
 */
#include "service/jobs.h"

#include "base/url.h"
#include "service/request.h"

namespace service {
namespace {

constexpr std::size_t kMaxJobIDBytes = 128;

}  // namespace

base::Result<std::string> jobPath(const std::string& jobID) {
  // "." and ".." would be dot segments of the path, which address another resource than a job.
  if (jobID.empty() || jobID.size() > kMaxJobIDBytes || jobID == "." || jobID == ".." ||
      jobID.find_first_of(std::string_view("/\\?#\r\n")) != std::string::npos) {
    return base::Error("invalid job ID");
  }
  return "/jobs/" + base::escapePathSegment(jobID);
}

base::Result<JobResponse> getJobStatus(const platform::Context& ctx, const base::Config& config,
                                       const std::string& jobID) {
  // A bad ID fails here, before a request is made.
  base::Result<std::string> path = jobPath(jobID);
  if (!path) return path.error();
  JobResponse job;
  if (base::Error err = requestJSON(ctx, config, "GET", *path, std::nullopt, "", job, {200})) {
    return err;
  }
  // decodeRecord accepts an object without these members and leaves them empty, so a body of {} is
  // caught here, as is another job's record.
  if (job.JobID != jobID || job.Status.empty()) {
    return base::Error("API returned an invalid job status");
  }
  return job;
}

base::Result<UsageResponse> getUsage(const platform::Context& ctx, const base::Config& config) {
  UsageResponse usage;
  if (base::Error err = requestJSON(ctx, config, "GET", "/usage", std::nullopt, "", usage, {200})) {
    return err;
  }
  return usage;
}

}  // namespace service
