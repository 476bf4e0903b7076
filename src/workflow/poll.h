#pragma once

#include <string>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"

namespace workflow {

// Reads the job at once and again a poll interval after each read returned, until its
// status is final. Fails with "polling stopped; resume with tagmend status %s: %w" when a
// read fails, or "wait limit reached; job remains durable; resume with tagmend status %s".
base::Result<service::JobResponse> pollJob(const platform::Context& ctx, const base::Config& config,
                                           const std::string& jobID);

}  // namespace workflow
