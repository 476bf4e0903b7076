#include "workflow/fix.h"

#include <algorithm>
#include <memory>

#include "service/download.h"
#include "service/request.h"
#include "service/submit.h"
#include "workflow/poll.h"

namespace workflow {
namespace {

using base::Error;

// Passes a transfer's progress to the listener as the upload's or the download's.
class TransferProgress : public platform::Progress {
 public:
  TransferProgress(FixListener& listener, bool upload) : listener_(listener), upload_(upload) {}
  void transferred(std::int64_t done, std::optional<std::int64_t> total) override {
    if (upload_) {
      listener_.uploading(done, total.value_or(done));
    } else {
      listener_.downloading(done, total);
    }
  }

 private:
  FixListener& listener_;
  bool upload_;
};

// The name an output of that status takes.
std::string outputFor(const std::string& path, const char* status) {
  service::JobResponse job;
  job.Status = status;
  return outputName(path, job);
}

bool isRegularFile(const platform::Context& ctx, const std::string& path) {
  base::Result<platform::FileInfo> info = ctx.os().files.stat(path);
  return info && info->regular;
}

// What the wait for the claim on a content came to.
enum class Claim {
  kHeld,         // this fix holds it
  kUnusable,     // the ledger's lock cannot be used: the fix goes on without the ledger
  kTaken,        // another run held it for the whole wait limit
  kInterrupted,  // the run was asked to stop while waiting
};

// Waits, looking again every kClaimLook, while another run (or another worker of this one)
// holds the same content at the same service.
Claim claimContent(const platform::Context& ctx, const base::Config& config,
                   service::Ledger& ledger, const service::Content& content, FixListener* listener,
                   std::unique_ptr<platform::FileLock>& lock, bool& waited) {
  platform::Clock& clock = ctx.os().clock;
  platform::Duration limit =
      config.WaitTimeout > platform::Duration(0) ? config.WaitTimeout : base::kDefaultWaitTimeout;
  const platform::Clock::time_point giveUp = clock.now() + limit;
  for (;;) {
    base::Result<std::unique_ptr<platform::FileLock>> claim =
        ledger.tryClaim(config.BaseURL, content);
    if (!claim) return Claim::kUnusable;
    if (*claim) {
      lock = std::move(*claim);
      return Claim::kHeld;
    }
    if (!waited && listener != nullptr) listener->waitingForOtherRun();
    waited = true;
    platform::Clock::time_point now = clock.now();
    if (now >= giveUp) return Claim::kTaken;
    clock.sleepUntil(std::min(giveUp, now + kClaimLook));
    if (ctx.interrupted()) return Claim::kInterrupted;
  }
}

}  // namespace

std::string outputName(const std::string& inputPath, const service::JobResponse& job) {
  const char* suffix = job.Status == service::kStatusNeedsReview ? kReviewSuffix : kFixedSuffix;
  std::string stem = inputPath;
  for (std::size_t i = inputPath.size(); i > 0; --i) {
    char c = inputPath[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      stem.resize(i - 1);
      break;
    }
  }
  return stem + suffix;
}

bool followsEarlierJob(const service::LedgerJob& earlier, bool resendReviews,
                       bool reviewArtifactExists) {
  if (earlier.status == service::kStatusFailed) return false;
  if (earlier.status == service::kStatusNeedsReview) {
    return !resendReviews && !reviewArtifactExists;
  }
  return true;
}

FixOutcome fixFile(const platform::Context& ctx, const base::Config& config,
                   const std::string& path, const FixOptions& options) {
  FixOutcome outcome;
  auto stop = [&](FixStop where, base::Error cause) {
    outcome.stop = where;
    outcome.cause = std::move(cause);
    return outcome;
  };
  // The outputs are named after the file the system opens, whatever name it was given by.
  platform::Files& files = ctx.os().files;
  const std::string opened = files.openedName(path);
  const std::string fixedOutput = outputFor(opened, service::kStatusCompleted);
  const std::string reviewOutput = outputFor(opened, service::kStatusNeedsReview);
  // A batch finds the files done before: their outputs are there.
  auto finished = [&]() -> std::optional<std::string> {
    if (!options.skipFinished) return std::nullopt;
    if (isRegularFile(ctx, fixedOutput)) return fixedOutput;
    if (!options.resendReviews && isRegularFile(ctx, reviewOutput)) return reviewOutput;
    return std::nullopt;
  };
  // A credit is spent only for an outcome that can be written: an earlier result, a
  // read-only directory or a name the file system cannot hold are found first. An earlier
  // review artifact does not stop a new run, but the review outcome's name must fit too.
  auto unwritable = [&]() {
    if (base::Error err = service::checkOutputPath(ctx, fixedOutput)) return err;
    return files.checkNameFits(reviewOutput);
  };
  if (std::optional<std::string> done = finished()) {
    outcome.output = *done;
    return stop(FixStop::kSkipped, {});
  }
  if (base::Error err = unwritable()) return stop(FixStop::kOutputTaken, err);

  // The ledger: what this content came to before, claimed so that no other run sends it now.
  std::optional<service::Content> content;
  std::unique_ptr<platform::FileLock> claim;
  std::optional<service::LedgerJob> earlier;
  if (options.ledger != nullptr) {
    // A file that cannot be read is refused by the upload in its own words.
    if (base::Result<service::Content> read = service::readContent(ctx, path)) content = *read;
  }
  if (content) {
    bool waited = false;
    switch (claimContent(ctx, config, *options.ledger, *content, options.listener, claim, waited)) {
      case Claim::kHeld:
        break;
      case Claim::kUnusable:
        content.reset();
        break;
      case Claim::kTaken:
        return stop(FixStop::kTaken,
                    Error("another run of tagmend is working on the same content; see "
                          "tagmend jobs"));
      case Claim::kInterrupted:
        return stop(FixStop::kInterrupted, Error("interrupted"));
    }
    if (claim && waited) {
      // The other run may have finished this very file.
      if (std::optional<std::string> done = finished()) {
        outcome.output = *done;
        return stop(FixStop::kSkipped, {});
      }
      if (base::Error err = unwritable()) return stop(FixStop::kOutputTaken, err);
    }
    if (claim) earlier = options.ledger->latest(config.BaseURL, *content);
  }

  FixListener* listener = options.listener;
  OnRead onRead;
  if (listener != nullptr) {
    onRead = [listener](const service::JobResponse& job) {
      listener->waiting(job.JobID, job.Status);
    };
  }
  std::optional<TransferProgress> uploadProgress, downloadProgress;
  platform::Context uploadCtx = ctx, downloadCtx = ctx;
  if (listener != nullptr) {
    uploadCtx = ctx.withProgress(&uploadProgress.emplace(*listener, true));
    downloadCtx = ctx.withProgress(&downloadProgress.emplace(*listener, false));
  }

  std::optional<Waited> waited;
  if (earlier &&
      followsEarlierJob(*earlier, options.resendReviews, isRegularFile(ctx, reviewOutput))) {
    outcome.jobID = earlier->jobID;
    outcome.resumed = true;
    if (listener != nullptr) listener->waiting(earlier->jobID, earlier->status);
    waited = pollJob(ctx, config, earlier->jobID, onRead);
    // A job the service no longer knows is as good as none: the file is sent again.
    const int gone = waited->job ? 0 : waited->cause.httpStatus();
    if (waited->end == WaitEnd::kReadFailed && (gone == 404 || gone == 410)) {
      waited.reset();
      outcome.jobID.clear();
      outcome.resumed = false;
    }
  }

  if (!waited) {
    base::Result<service::JobResponse> submitted = base::Error();
    for (int attempt = 0;; ++attempt) {
      if (options.submissions != nullptr) {
        Submissions::Hold hold = options.submissions->reserve();
        if (hold.stop != FixStop::kNone) return stop(hold.stop, hold.cause);
      }
      submitted = service::submitJob(uploadCtx, config, path);
      if (options.submissions == nullptr) break;
      std::optional<platform::Duration> pause =
          options.submissions->settle(submitted ? base::Error() : submitted.error(), attempt);
      if (!pause) break;
      platform::Clock& clock = ctx.os().clock;
      clock.sleepUntil(clock.now() + *pause);
      if (ctx.interrupted()) return stop(FixStop::kInterrupted, Error("interrupted"));
    }
    if (!submitted) {
      const base::Error& err = submitted.error();
      outcome.jobID = err.acceptedJobID();
      return stop(err.interrupted() ? FixStop::kInterrupted : FixStop::kSubmission, err);
    }
    outcome.jobID = submitted->JobID;
    if (listener != nullptr) listener->waiting(submitted->JobID, submitted->Status);
    waited = pollJob(ctx, config, submitted->JobID, onRead);
  }

  if (!waited->job) {
    FixStop where = waited->end == WaitEnd::kInterrupted    ? FixStop::kInterrupted
                    : waited->end == WaitEnd::kLimitReached ? FixStop::kWaitLimit
                                                            : FixStop::kStatusRead;
    return stop(where, waited->cause);
  }
  outcome.job = std::move(*waited->job);
  const service::JobResponse& job = outcome.job;

  // What the job came to, and later the file written, go to the ledger for the next run.
  service::LedgerEntry entry;
  entry.jobID = outcome.jobID;
  entry.input = service::ledgerPath(ctx.os(), path);
  if (content) {
    entry.size = content->size;
    entry.sha256 = content->sha256;
  }
  entry.status = job.Status;
  if (!earlier || earlier->jobID != outcome.jobID || earlier->status != job.Status) {
    entry.event = service::kEventStatus;
    (void)service::recordJob(ctx.os(), config, entry);
  }

  if (job.Status == service::kStatusFailed)
    return stop(FixStop::kJobFailed, base::Error(job.Error));
  if (job.Status == service::kStatusNeedsReview && job.DownloadURL.empty()) return outcome;

  std::string output = outputName(opened, job);
  if (base::Error err = service::downloadPDF(downloadCtx, config, job.JobID, output)) {
    return stop(err.interrupted() ? FixStop::kInterrupted : FixStop::kDownload, err);
  }
  entry.event = service::kEventOutput;
  entry.output = service::ledgerPath(ctx.os(), output);
  (void)service::recordJob(ctx.os(), config, entry);
  outcome.output = std::move(output);
  return outcome;
}

}  // namespace workflow
