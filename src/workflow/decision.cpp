#include "workflow/decision.h"

#include <algorithm>

#include "service/download.h"

namespace workflow {
namespace {

using base::Error;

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

// The file's one answer from the run's Submissions: given when the decision needs it, or, on
// every other way out, that it needs no credit.
class Turn {
 public:
  explicit Turn(Submissions* submissions) : submissions_(submissions) {}
  ~Turn() {
    if (!taken()) (void)submissions_->decide(false);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool taken() const { return submissions_ == nullptr || taken_; }
  Submissions::Hold take(bool needsCredit) {
    if (submissions_ == nullptr) return {};
    if (taken_) return needsCredit ? submissions_->reserveAgain() : Submissions::Hold{};
    taken_ = true;
    return submissions_->decide(needsCredit);
  }

 private:
  Submissions* submissions_;
  bool taken_ = false;
};

// What the wait for the claim on a content came to.
enum class Claim {
  kHeld,         // this fix holds it
  kUnusable,     // the ledger's lock cannot be used: the fix goes on without the ledger
  kTaken,        // another run held it for the whole wait limit
  kInterrupted,  // the run was asked to stop while waiting
};

// Waits, looking again every kClaimLook, while another run (or another worker of this one)
// holds the same content at the same service. `waited` tells whether it had to.
Claim claimContent(const platform::Context& ctx, const base::Config& config, ledger::Ledger& ledger,
                   const ledger::Content& content, FixListener* listener, Turn& turn,
                   std::unique_ptr<ledger::Claim>& lock, bool& waited) {
  platform::Clock& clock = ctx.os().clock;
  platform::Duration limit =
      config.WaitTimeout > platform::Duration(0) ? config.WaitTimeout : base::kDefaultWaitTimeout;
  const platform::Clock::time_point giveUp = clock.now() + limit;
  for (;;) {
    base::Result<std::unique_ptr<ledger::Claim>> claim = ledger.tryClaim(config.BaseURL, content);
    if (!claim) return Claim::kUnusable;
    if (*claim) {
      lock = std::move(*claim);
      return Claim::kHeld;
    }
    if (!waited) {
      // The files after this one are not kept waiting for what the other run does.
      (void)turn.take(false);
      if (listener != nullptr) listener->waitingForOtherRun();
    }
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

Source sourceOf(platform::Files& files, const std::string& path) {
  const std::string opened = files.openedName(path);
  return Source{path, outputFor(opened, service::kStatusCompleted),
                outputFor(opened, service::kStatusNeedsReview)};
}

bool followsEarlierJob(const ledger::Job& earlier, bool resendReviews, bool reviewArtifactExists) {
  if (earlier.status == service::kStatusFailed) return false;
  if (earlier.status == service::kStatusNeedsReview) {
    return !resendReviews && !reviewArtifactExists;
  }
  return true;
}

Decision decide(const platform::Context& ctx, const base::Config& config, const Source& source,
                const FixOptions& options) {
  Decision decision;
  Turn turn(options.submissions);
  auto settled = [&](Decision::Kind kind, FixStop stop = FixStop::kNone, Error reason = {}) {
    decision.kind = kind;
    decision.stop = stop;
    decision.reason = std::move(reason);
    return std::move(decision);
  };
  // A batch finds the files done before: their outputs are there.
  auto finished = [&]() -> std::optional<std::string> {
    if (!options.skipFinished) return std::nullopt;
    if (isRegularFile(ctx, source.fixedOutput)) return source.fixedOutput;
    if (!options.resendReviews && isRegularFile(ctx, source.reviewOutput)) {
      return source.reviewOutput;
    }
    return std::nullopt;
  };
  // A credit is spent only for an outcome that can be written: an earlier result, a
  // read-only directory or a name the file system cannot hold are found first. An earlier
  // review artifact does not stop a new run, but the review outcome's name must fit too.
  auto unwritable = [&]() {
    if (Error err = service::checkOutputPath(ctx, source.fixedOutput)) return err;
    return ctx.os().files.checkNameFits(source.reviewOutput);
  };
  if (std::optional<std::string> done = finished()) {
    decision.output = *done;
    return settled(Decision::Kind::kSkip);
  }
  if (Error err = unwritable()) {
    return settled(Decision::Kind::kRefuse, FixStop::kOutputTaken, err);
  }
  base::Result<service::Upload> upload = service::readUpload(ctx, source.path);
  if (!upload) return settled(Decision::Kind::kRefuse, FixStop::kSubmission, upload.error());
  decision.upload = std::move(*upload);

  // The ledger: what this content came to before, claimed so that no other run sends it now.
  if (options.ledger != nullptr && !decision.upload->sha256.empty()) {
    const ledger::Content content{decision.upload->size, decision.upload->sha256};
    bool known = !options.claims;
    if (options.claims) {
      bool waited = false;
      switch (claimContent(ctx, config, *options.ledger, content, options.listener, turn,
                           decision.claim, waited)) {
        case Claim::kHeld:
          known = true;
          break;
        case Claim::kUnusable:
          break;
        case Claim::kTaken:
          return settled(Decision::Kind::kHold, FixStop::kTaken);
        case Claim::kInterrupted:
          return settled(Decision::Kind::kHold, FixStop::kInterrupted, Error("interrupted"));
      }
      if (known && waited) {
        // The other run may have finished this very file.
        if (std::optional<std::string> done = finished()) {
          decision.output = *done;
          return settled(Decision::Kind::kSkip);
        }
        if (Error err = unwritable()) {
          return settled(Decision::Kind::kRefuse, FixStop::kOutputTaken, err);
        }
      }
    }
    if (known) {
      // The path is one of the content's, whatever comes of it.
      if (options.claims) {
        (void)options.ledger->recordPath(content, ledger::ledgerPath(ctx.os(), source.path));
      }
      base::Result<std::optional<ledger::Job>> earlier =
          options.ledger->latest(config.BaseURL, content);
      if (earlier) decision.earlier = std::move(*earlier);
    }
  }
  if (decision.earlier && followsEarlierJob(*decision.earlier, options.resendReviews,
                                            isRegularFile(ctx, source.reviewOutput))) {
    return settled(ledger::hasEnded(*decision.earlier) ? Decision::Kind::kDownloadAgain
                                                       : Decision::Kind::kFollow);
  }
  decision.earlier.reset();
  Submissions::Hold hold = turn.take(true);
  if (hold.stop != FixStop::kNone) return settled(Decision::Kind::kHold, hold.stop, hold.cause);
  return settled(Decision::Kind::kSubmit);
}

}  // namespace workflow
