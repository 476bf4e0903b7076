#include "workflow/fix.h"

#include <algorithm>
#include <optional>

#include "pdf/facts.h"
#include "platform/files.h"
#include "service/download.h"
#include "service/request.h"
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

// One fix under way: its decision, the contexts its transfers report through, and what it
// has come to so far.
class Fix {
 public:
  Fix(const platform::Context& ctx, const base::Config& config, const Source& source,
      Decision decision, const FixOptions& options)
      : ctx_(ctx),
        config_(config),
        source_(source),
        decision_(std::move(decision)),
        options_(options),
        uploadCtx_(ctx),
        downloadCtx_(ctx) {
    if (FixListener* listener = options_.listener) {
      uploadCtx_ = ctx.withProgress(&uploadProgress_.emplace(*listener, true));
      downloadCtx_ = ctx.withProgress(&downloadProgress_.emplace(*listener, false));
      onRead_ = [listener](const service::JobResponse& job) {
        listener->waiting(job.JobID, job.Status);
      };
    }
  }

  FixOutcome run() {
    outcome_.content = decision_.content;
    switch (decision_.kind) {
      case Decision::Kind::kSkip:
        outcome_.output = decision_.output;
        outcome_.foreignOutput = decision_.foreignOutput;
        outcome_.outputJob = decision_.outputJob;
        return stop(FixStop::kSkipped, decision_.reason);
      case Decision::Kind::kStale:
        outcome_.output = decision_.output;
        return stop(FixStop::kStale, decision_.reason);
      case Decision::Kind::kFailedBefore:
        outcome_.jobID = decision_.earlier->jobID;
        outcome_.job.JobID = decision_.earlier->jobID;
        outcome_.job.Status = decision_.earlier->status;
        outcome_.job.Error = decision_.earlier->error;
        return stop(FixStop::kFailedBefore, decision_.reason);
      case Decision::Kind::kRefuse:
      case Decision::Kind::kHold:
        return stop(decision_.stop, decision_.reason);
      case Decision::Kind::kFollow:
      case Decision::Kind::kDownloadAgain:
      case Decision::Kind::kSubmit:
        break;
    }
    std::optional<Waited> waited = getJob();
    if (outcome_.stop != FixStop::kNone) return outcome_;
    return finish(std::move(*waited));
  }

 private:
  FixOutcome stop(FixStop where, Error cause) {
    outcome_.stop = where;
    outcome_.cause = std::move(cause);
    return outcome_;
  }

  // The job of the file: the earlier one followed, or a new one; nothing, with the outcome's
  // stop set, when none could be had.
  std::optional<Waited> getJob() {
    if (decision_.earlier) {
      const ledger::Job& earlier = *decision_.earlier;
      outcome_.jobID = earlier.jobID;
      outcome_.resumed = true;
      if (options_.listener != nullptr) options_.listener->waiting(earlier.jobID, earlier.status);
      Waited waited = poll(earlier.jobID);
      // A job the service no longer knows is as good as none: the file is sent again.
      const int gone = waited.job ? 0 : waited.cause.httpStatus();
      if (waited.end != WaitEnd::kReadFailed || (gone != 404 && gone != 410)) return waited;
      outcome_.jobID.clear();
      outcome_.resumed = false;
      if (options_.submissions != nullptr) {
        Submissions::Hold hold = options_.submissions->reserveAgain();
        if (hold.stop != FixStop::kNone) {
          stop(hold.stop, hold.cause);
          return std::nullopt;
        }
      }
    }
    return submit();
  }

  // Sends the file, again after a pause the service asks for when the run allows it.
  std::optional<Waited> submit() {
    service::Upload& upload = *decision_.upload;
    platform::Platform& os = ctx_.os();
    if (pastUntil()) {
      // Not sent: the credit the decision was allowed counts no more.
      if (options_.submissions != nullptr) (void)options_.submissions->settle(Error("not sent"), 0);
      stop(FixStop::kNotStarted, {});
      return std::nullopt;
    }
    const service::OnAccepted accepted =
        ledger::entering(options_.ledger, config_.BaseURL, ledger::uploadAccepted(os, upload));
    base::Result<service::JobResponse> submitted = base::Error();
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) {
        // The file is read again from its start, as it was measured and hashed.
        base::Result<service::Upload> again = service::readUpload(ctx_, source_.path);
        if (!again) {
          submitted = again.error();
          (void)options_.submissions->settle(again.error(), attempt);
          break;
        }
        upload = std::move(*again);
      }
      submitted = service::sendUpload(uploadCtx_, config_, upload, accepted);
      if (options_.submissions == nullptr) break;
      std::optional<platform::Duration> pause =
          options_.submissions->settle(submitted ? Error() : submitted.error(), attempt);
      if (!pause) break;
      if (base::Error err = waitOut(*pause)) {
        stop(FixStop::kInterrupted, err);
        return std::nullopt;
      }
      if (heldAgain()) return std::nullopt;
    }
    if (!submitted) {
      const Error& err = submitted.error();
      outcome_.jobID = err.acceptedJobID();
      stop(err.interrupted() ? FixStop::kInterrupted : FixStop::kSubmission, err);
      return std::nullopt;
    }
    outcome_.jobID = submitted->JobID;
    if (options_.listener != nullptr) {
      options_.listener->waiting(submitted->JobID, submitted->Status);
    }
    return poll(submitted->JobID);
  }

  // Whether the fix's time (FixOptions::until) is up.
  bool pastUntil() const { return options_.until && ctx_.os().clock.now() >= *options_.until; }

  // Waits for the job until the wait limit passes, or the fix's time is up before.
  Waited poll(const std::string& jobID) {
    if (!options_.until) return pollJob(ctx_, config_, jobID, onRead_);
    const platform::Duration left = *options_.until - ctx_.os().clock.now();
    if (left <= platform::Duration(0)) {
      Waited ended;
      ended.end = WaitEnd::kLimitReached;
      return ended;
    }
    base::Config bounded = config_;
    const platform::Duration limit = config_.WaitTimeout > platform::Duration(0)
                                         ? config_.WaitTimeout
                                         : base::kDefaultWaitTimeout;
    bounded.WaitTimeout = std::min(limit, left);
    return pollJob(ctx_, bounded, jobID, onRead_);
  }

  // Waits out a pause the service asked for; fails when the run was asked to stop.
  Error waitOut(platform::Duration pause) {
    platform::Clock& clock = ctx_.os().clock;
    clock.sleepUntil(clock.now() + pause);
    if (ctx_.interrupted()) return Error("interrupted");
    return {};
  }

  // Asks the run before the file goes out again; true, with the outcome's stop set, when the
  // run holds it.
  bool heldAgain() {
    Submissions::Hold hold = options_.submissions->reserveAgain();
    if (hold.stop == FixStop::kNone) return false;
    stop(hold.stop, hold.cause);
    return true;
  }

  // The local reading of an output written; nothing when the file or qpdf cannot be had.
  std::optional<pdf::Facts> readOutput(const std::string& output) {
    base::Result<std::unique_ptr<platform::File>> file = ctx_.os().files.openRead(output);
    if (!file) return std::nullopt;
    base::Result<pdf::Facts> facts = pdf::readFacts(**file, platform::baseName(output));
    if (!facts) return std::nullopt;
    return std::move(*facts);
  }

  // Waits for the job to end, then writes its outcome and enters it in the ledger.
  FixOutcome finish(Waited waited) {
    if (!waited.job) {
      FixStop where = waited.end == WaitEnd::kInterrupted    ? FixStop::kInterrupted
                      : waited.end == WaitEnd::kLimitReached ? FixStop::kWaitLimit
                                                             : FixStop::kStatusRead;
      return stop(where, waited.cause);
    }
    outcome_.job = std::move(*waited.job);
    const service::JobResponse& job = outcome_.job;

    // What the job came to, and later the file written, go to the ledger for the next run.
    ledger::Ledger* ledger = options_.ledger;
    if (ledger != nullptr) (void)ledger->recordStatus(config_.BaseURL, job);

    if (job.Status == service::kStatusFailed) return stop(FixStop::kJobFailed, Error(job.Error));
    if (job.Status == service::kStatusNeedsReview && job.DownloadURL.empty()) return outcome_;

    // The artifact waits for the next run, which finds the job ended in the ledger.
    if (pastUntil()) return stop(FixStop::kWaitLimit, {});
    std::string output =
        job.Status == service::kStatusNeedsReview ? source_.reviewOutput : source_.fixedOutput;
    service::Written written;
    service::DownloadOptions download;
    download.written = &written;
    download.shared = source_.sharedOutputs;
    if (output == source_.fixedOutput) download.replacing = decision_.replacing;
    if (Error err = service::downloadPDF(downloadCtx_, config_, job.JobID, output, download)) {
      return stop(err.interrupted() ? FixStop::kInterrupted : FixStop::kDownload, err);
    }
    if (ledger != nullptr) {
      const std::string at = ledger::ledgerPath(ctx_.os(), output);
      (void)ledger->recordOutput(config_.BaseURL, job.JobID, at,
                                 ledger::Content{written.size, written.sha256});
      // What came back is read as the source was, and kept beside the source's facts.
      if (std::optional<pdf::Facts> facts = readOutput(output)) {
        (void)ledger->recordOutputFacts(at, pdf::toJSON(*facts));
      }
    }
    outcome_.output = std::move(output);
    return outcome_;
  }

  const platform::Context& ctx_;
  const base::Config& config_;
  const Source& source_;
  Decision decision_;
  const FixOptions& options_;
  std::optional<TransferProgress> uploadProgress_, downloadProgress_;
  platform::Context uploadCtx_, downloadCtx_;
  OnRead onRead_;
  FixOutcome outcome_;
};

}  // namespace

FixOutcome carryOut(const platform::Context& ctx, const base::Config& config, const Source& source,
                    Decision decision, const FixOptions& options) {
  return Fix(ctx, config, source, std::move(decision), options).run();
}

FixOutcome fixFile(const platform::Context& ctx, const base::Config& config,
                   const std::string& path, const FixOptions& options) {
  const Source source = sourceOf(ctx.os().files, path);
  FixOutcome outcome = carryOut(ctx, config, source, decide(ctx, config, source, options), options);
  if (!options.plan) recordSource(ctx.os(), options.ledger, config, path, outcome);
  return outcome;
}

ledger::SourceState sourceState(const FixOutcome& outcome) {
  using ledger::SourceState;
  switch (outcome.stop) {
    case FixStop::kNone:
      return outcome.job.Status == service::kStatusNeedsReview ? SourceState::kReview
                                                               : SourceState::kFixed;
    case FixStop::kSkipped:
      return outcome.foreignOutput ? SourceState::kForeign : SourceState::kSkipped;
    case FixStop::kCreditLimit:
      return SourceState::kHeld;
    case FixStop::kStale:
      return SourceState::kStale;
    case FixStop::kRefused:
    case FixStop::kOutputTaken:
      return SourceState::kRefused;
    case FixStop::kNotStarted:
      return SourceState::kNotStarted;
    default:
      return SourceState::kFailed;
  }
}

void recordSource(platform::Platform& os, ledger::Ledger* ledger, const base::Config& config,
                  const std::string& path, const FixOutcome& outcome) {
  if (ledger == nullptr) return;
  ledger::SourceRecord record;
  record.path = ledger::ledgerPath(os, path);
  record.state = sourceState(outcome);
  if (outcome.stop == FixStop::kJobFailed || outcome.stop == FixStop::kFailedBefore) {
    record.reason = outcome.job.Error.empty() ? outcome.cause.message() : outcome.job.Error;
  } else if (outcome.cause) {
    record.reason = outcome.cause.message();
  }
  record.content = outcome.content;
  record.jobID = outcome.jobID.empty() ? outcome.outputJob : outcome.jobID;
  if (!outcome.output.empty()) record.output = ledger::ledgerPath(os, outcome.output);
  (void)ledger->recordSource(config.BaseURL, record);
}

}  // namespace workflow
