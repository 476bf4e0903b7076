#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"

namespace service {

inline constexpr std::int64_t kMaxArtifactBytes = 100 * 1024 * 1024;

// Writes the job's PDF artifact to a new file at outputPath (0600, never overwriting),
// through a temporary ".tagmend-*.pdf" beside it that is always removed. An artifact over
// maxBytes is refused. Fails with validateConfig's message, "invalid job ID", a transport
// failure, "download HTTP %d: %s", "download exceeds 100 MB safety limit" or the file
// system's error.
base::Error downloadPDF(const platform::Context& ctx, const base::Config& config,
                        const std::string& jobID, const std::string& outputPath,
                        std::int64_t maxBytes = kMaxArtifactBytes);

// Reads the job and downloads its artifact to outputPath when its status is "completed" or
// "needs_human_review"; any other status is refused with `noArtifact` before anything is
// downloaded. Returns the job as read; getJobStatus's and downloadPDF's failures come back
// unchanged.
base::Result<JobResponse> downloadFinishedJob(const platform::Context& ctx,
                                              const base::Config& config, const std::string& jobID,
                                              const std::string& outputPath,
                                              std::string_view noArtifact);

}  // namespace service
