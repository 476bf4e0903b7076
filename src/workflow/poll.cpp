/*
 * Reads one job's status in a loop, handing each record to the caller and sleeping until the next
 * read is due. The deadline is fixed before the first read, so time spent in slow reads counts
 * against the limit as the pauses do. A failed read ends the wait at once; the loop does not try
 * again.
 */
#include "workflow/poll.h"

#include <algorithm>

#include "service/jobs.h"

namespace workflow {
namespace {

// Keeps now + limit inside the clock's range for any configured value.
constexpr platform::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

Waited pollJob(const platform::Context& ctx, const base::Config& config, const std::string& jobID,
               const OnRead& onRead) {
  platform::Duration limit =
      config.WaitTimeout > platform::Duration(0) ? config.WaitTimeout : base::kDefaultWaitTimeout;
  platform::Duration interval = config.PollInterval > platform::Duration(0)
                                    ? config.PollInterval
                                    : base::kDefaultPollInterval;
  limit = std::min(limit, kLongestWait);
  // The loop adds this to the current time as well, so it needs the same cap.
  interval = std::min(interval, kLongestWait);

  platform::Clock& clock = ctx.os().clock;
  const platform::Context wait = ctx.withDeadline(clock.now() + limit);
  const platform::Clock::time_point deadline = *wait.deadline();
  Waited waited;
  for (;;) {
    base::Result<service::JobResponse> job = service::getJobStatus(wait, config, jobID);
    if (!job) {
      waited.end = job.error().interrupted() ? WaitEnd::kInterrupted : WaitEnd::kReadFailed;
      waited.cause = job.error();
      return waited;
    }
    // Runs before the record is moved out below, so the final status is heard too.
    if (onRead) onRead(*job);
    if (service::isTerminalStatus(job->Status)) {
      waited.job = std::move(*job);
      return waited;
    }
    // The next read starts one interval after this one returned, unless the limit comes first.
    platform::Clock::time_point next = clock.now() + interval;
    // With a 25 s limit, a 10 s interval and instant reads, reads fall at 0, 10 and 20 s; 30 is
    // past the limit, so the wait ends at 25 s without another read.
    if (next >= deadline) {
      clock.sleepUntil(deadline);
      waited.end = ctx.interrupted() ? WaitEnd::kInterrupted : WaitEnd::kLimitReached;
      return waited;
    }
    clock.sleepUntil(next);
    if (ctx.interrupted()) {
      waited.end = WaitEnd::kInterrupted;
      return waited;
    }
  }
}

}  // namespace workflow
