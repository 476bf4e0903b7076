#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"

namespace workflow {

// Why a wait ended without the job's final status.
enum class WaitEnd {
  kReadFailed,    // a status read failed
  kLimitReached,  // the wait limit passed
  kInterrupted,   // the run was asked to stop
};

// The job's final record, or why the wait ended without it.
struct Waited {
  std::optional<service::JobResponse> job;
  WaitEnd end = WaitEnd::kReadFailed;
  base::Error cause;  // the failed read's error
};

// Hears of each record read while waiting.
using OnRead = std::function<void(const service::JobResponse&)>;

// Reads the job at once and again a poll interval after each read returned, until its
// status is final, a read fails, the wait limit passes or the run is interrupted. Ending the
// wait never changes the job.
Waited pollJob(const platform::Context& ctx, const base::Config& config, const std::string& jobID,
               const OnRead& onRead = {});

}  // namespace workflow
