#pragma once

#include <cstdint>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/context.h"

namespace service {

inline constexpr std::int64_t kMaxArtifactBytes = 100 * 1024 * 1024;

// Writes the job's PDF artifact to a new file at outputPath (0600, never overwriting),
// through a temporary ".tagmend-*.pdf" beside it that is always removed. Fails with
// validateConfig's message, "invalid job ID", a transport failure, "download HTTP %d: %s",
// "download exceeds 100 MB safety limit" or the file system's error.
base::Error downloadPDF(const platform::Context& ctx, const base::Config& config,
                        const std::string& jobID, const std::string& outputPath);

// The download command: reads the job, refuses one without an artifact with "job has no
// terminal artifact yet", downloads it and returns {"credit_returned", "job_id", "output",
// "status"}. getJobStatus's and downloadPDF's failures come back unchanged.
base::Result<base::Value> downloadCommand(const platform::Context& ctx, const base::Config& config,
                                          const std::string& jobID, const std::string& output);

}  // namespace service
