#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"

namespace service {

// "/jobs/" and the ID escaped as one path segment; fails with "invalid job ID" for an empty
// ID, one over 128 bytes, "." or "..", or one holding / \ ? # CR or LF.
base::Result<std::string> jobPath(const std::string& jobID);

// The job's record; fails with "invalid job ID", "API returned an invalid job status" or a
// request failure.
base::Result<JobResponse> getJobStatus(const platform::Context& ctx, const base::Config& config,
                                       const std::string& jobID);

// The organization's usage record, or a request failure.
base::Result<UsageResponse> getUsage(const platform::Context& ctx, const base::Config& config);

}  // namespace service
