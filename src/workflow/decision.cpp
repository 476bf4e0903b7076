#include "workflow/decision.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/whole_file.h"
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

bool isDirectory(const platform::Context& ctx, const std::string& path) {
  base::Result<platform::FileInfo> info = ctx.os().files.stat(path);
  return info && info->directory;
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
                   const ledger::Content& content, const FixOptions& options, Turn& turn,
                   std::unique_ptr<ledger::Claim>& lock, bool& waited) {
  platform::Clock& clock = ctx.os().clock;
  FixListener* listener = options.listener;
  platform::Duration limit =
      config.WaitTimeout > platform::Duration(0) ? config.WaitTimeout : base::kDefaultWaitTimeout;
  platform::Clock::time_point giveUp = clock.now() + limit;
  if (options.until) giveUp = std::min(giveUp, *options.until);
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
  Source source;
  source.path = path;
  source.fixedOutput = outputFor(opened, service::kStatusCompleted);
  source.reviewOutput = outputFor(opened, service::kStatusNeedsReview);
  return source;
}

Source sourceInTree(const std::string& path, const std::string& outputDir,
                    const std::string& name) {
  Source source;
  source.path = path;
  source.fixedOutput = platform::joinPath(outputDir, name);
  source.reviewOutput = outputFor(source.fixedOutput, service::kStatusNeedsReview);
  source.sharedOutputs = true;
  return source;
}

bool followsEarlierJob(const ledger::Job& earlier, bool resendReviews, bool reviewArtifactExists) {
  if (earlier.status == service::kStatusFailed) return false;
  if (earlier.status == service::kStatusNeedsReview) {
    return !resendReviews && !reviewArtifactExists;
  }
  return true;
}

base::Result<std::optional<pdf::Facts>> readUploadFacts(service::Upload& upload) {
  if (!service::looksLikePDF(upload.firstBytes)) return std::optional<pdf::Facts>();
  base::Result<pdf::Facts> facts = pdf::readFacts(*upload.file, platform::baseName(upload.path));
  if (Error err = upload.file->seek(static_cast<std::int64_t>(upload.firstBytes.size()))) {
    return err;
  }
  if (!facts) return facts.error();
  return std::optional<pdf::Facts>(std::move(*facts));
}

Error checkUpload(service::Upload& upload, std::int64_t maxPages) {
  base::Result<std::optional<pdf::Facts>> facts = readUploadFacts(upload);
  if (!facts) return facts.error();
  if (!*facts) return {};
  return pdf::refusal(**facts, maxPages);
}

Decision decide(const platform::Context& ctx, const base::Config& config, const Source& source,
                const FixOptions& options) {
  Decision decision;
  Turn turn(options.submissions);
  platform::Files& files = ctx.os().files;
  ledger::Ledger* ledger = options.ledger;
  auto settled = [&](Decision::Kind kind, FixStop stop = FixStop::kNone, Error reason = {}) {
    decision.kind = kind;
    decision.stop = stop;
    decision.reason = std::move(reason);
    return std::move(decision);
  };
  if (source.refusal) return settled(Decision::Kind::kRefuse, FixStop::kRefused, source.refusal);
  if (!source.note.empty())
    return settled(Decision::Kind::kSkip, FixStop::kSkipped, Error(source.note));

  // The file itself, read once: measured and hashed. A file that cannot be sent is refused
  // in its own words, once whatever is known without it has been said.
  base::Result<service::Upload> upload = Error();
  bool uploadRead = false;
  auto readFile = [&]() -> const base::Result<service::Upload>& {
    if (!uploadRead) upload = service::readUpload(ctx, source.path);
    uploadRead = true;
    return upload;
  };
  auto contentOf = [&]() -> std::optional<ledger::Content> {
    if (!decision.content) {
      const base::Result<service::Upload>& read = readFile();
      if (read && !read->sha256.empty())
        decision.content = ledger::Content{read->size, read->sha256};
    }
    return decision.content;
  };

  // A batch finds the files done before by their outputs, and what made them in the ledger.
  // Nothing to go by: nothing; else the decision the output makes.
  auto outputSays = [&]() -> std::optional<Decision::Kind> {
    if (!options.skipFinished) return std::nullopt;
    std::string found;
    if (isRegularFile(ctx, source.fixedOutput)) {
      found = source.fixedOutput;
    } else if (!options.resendReviews && isRegularFile(ctx, source.reviewOutput)) {
      found = source.reviewOutput;
    } else {
      return std::nullopt;
    }
    decision.output = found;
    if (ledger == nullptr) return Decision::Kind::kSkip;
    base::Result<std::optional<ledger::Output>> made =
        ledger->outputAt(ledger::ledgerPath(ctx.os(), found));
    if (!made) return Decision::Kind::kSkip;
    if (!*made) {
      // A file moved with its output since is known by the output's bytes (of two outputs
      // alike, the one made from this content).
      base::Result<platform::Digest> bytes = platform::digestFile(files, found);
      if (bytes && !bytes->sha256.empty()) {
        base::Result<std::optional<ledger::Output>> moved =
            ledger->outputWithBytes(ledger::Content{bytes->size, bytes->sha256}, contentOf());
        if (moved && *moved) made = std::move(moved);
      }
    }
    if (!*made) {
      decision.foreignOutput = true;
      decision.reason = Error(found + " was not written by tagmend; it is left as it is and " +
                              source.path + " is not sent");
      return Decision::Kind::kSkip;
    }
    const ledger::Output& output = **made;
    decision.outputJob = output.jobID;
    std::optional<ledger::Content> content = contentOf();
    if (!output.source || !content ||
        (output.source->size == content->size && output.source->sha256 == content->sha256)) {
      return Decision::Kind::kSkip;
    }
    const std::string when = output.written.empty() ? "" : " on " + output.written;
    if (!options.update) {
      decision.reason =
          Error(found + " was made by tagmend" + when + " from other content than " + source.path +
                " holds now; run with --update to send it again "
                "and replace the output");
      return Decision::Kind::kStale;
    }
    if (found != source.fixedOutput) {
      decision.reason =
          Error(found + " is a review artifact tagmend made" + when + " from other content than " +
                source.path + " holds now; it is not replaced: remove it to send the file again");
      return Decision::Kind::kStale;
    }
    base::Result<platform::Digest> now = platform::digestFile(files, found);
    if (!now || output.bytes.sha256.empty() || now->size != output.bytes.size ||
        now->sha256 != output.bytes.sha256) {
      decision.reason = Error(found + " changed since tagmend wrote it" + when +
                              "; it is not replaced, and " + source.path + " is not sent");
      return Decision::Kind::kStale;
    }
    decision.replacing = service::Written{now->size, now->sha256};
    return std::nullopt;
  };

  // A credit is spent only for an outcome that can be written: an earlier result, a
  // read-only directory or a name the file system cannot hold are found first. An earlier
  // review artifact does not stop a new run, but the review outcome's name must fit too.
  auto unwritable = [&]() -> Error {
    const std::string folder = platform::dirName(source.fixedOutput);
    if (source.sharedOutputs && !isDirectory(ctx, folder)) {
      // A plan makes no folder: one that is missing is made when the run writes there.
      if (options.plan) {
        if (Error err = files.checkNameFits(source.fixedOutput)) return err;
        return files.checkNameFits(source.reviewOutput);
      }
      if (Error err = files.makeSharedDirectories(folder)) return err;
    }
    if (decision.replacing) {
      if (Error err = service::checkOutputFolder(ctx, source.fixedOutput)) return err;
    } else if (Error err = service::checkOutputPath(ctx, source.fixedOutput)) {
      return err;
    }
    if (Error err = files.checkNameFits(source.fixedOutput)) return err;
    return files.checkNameFits(source.reviewOutput);
  };

  if (std::optional<Decision::Kind> said = outputSays()) {
    return settled(*said, *said == Decision::Kind::kStale ? FixStop::kStale : FixStop::kSkipped,
                   decision.reason);
  }
  if (Error err = unwritable()) {
    return settled(Decision::Kind::kRefuse, FixStop::kOutputTaken, err);
  }
  if (!readFile()) return settled(Decision::Kind::kRefuse, FixStop::kRefused, upload.error());
  (void)contentOf();  // kept for what is decided after the upload moves on
  decision.upload = std::move(*upload);
  if (options.checkPDF) {
    base::Result<std::optional<pdf::Facts>> facts = readUploadFacts(*decision.upload);
    if (!facts) return settled(Decision::Kind::kRefuse, FixStop::kRefused, facts.error());
    decision.facts = std::move(*facts);
    if (decision.facts && ledger != nullptr && !options.plan && !decision.upload->sha256.empty()) {
      (void)ledger->recordFacts({decision.upload->size, decision.upload->sha256},
                                pdf::toJSON(*decision.facts));
    }
  }

  // The ledger: what this content came to before, claimed so that no other run sends it now.
  if (ledger != nullptr && !decision.upload->sha256.empty()) {
    const ledger::Content content{decision.upload->size, decision.upload->sha256};
    bool known = options.plan;
    if (!options.plan) {
      bool waited = false;
      switch (claimContent(ctx, config, *ledger, content, options, turn, decision.claim, waited)) {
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
        decision.replacing.reset();
        if (std::optional<Decision::Kind> said = outputSays()) {
          return settled(*said,
                         *said == Decision::Kind::kStale ? FixStop::kStale : FixStop::kSkipped,
                         decision.reason);
        }
        if (Error err = unwritable()) {
          return settled(Decision::Kind::kRefuse, FixStop::kOutputTaken, err);
        }
      }
      // The path is one of the content's, whatever comes of it.
      if (known) (void)ledger->recordPath(content, ledger::ledgerPath(ctx.os(), source.path));
    }
    if (known) {
      base::Result<std::optional<ledger::Job>> earlier = ledger->latest(config.BaseURL, content);
      if (earlier) decision.earlier = std::move(*earlier);
    }
  }
  if (decision.earlier && !decision.replacing &&
      followsEarlierJob(*decision.earlier, options.resendReviews,
                        isRegularFile(ctx, source.reviewOutput))) {
    return settled(ledger::hasEnded(*decision.earlier) ? Decision::Kind::kDownloadAgain
                                                       : Decision::Kind::kFollow);
  }
  if (decision.earlier && decision.earlier->status == service::kStatusFailed &&
      !options.retryFailed) {
    return settled(Decision::Kind::kFailedBefore, FixStop::kFailedBefore,
                   Error(decision.earlier->error));
  }
  decision.earlier.reset();
  if (decision.facts) {
    if (Error refused = pdf::refusal(*decision.facts, options.maxPages)) {
      return settled(Decision::Kind::kRefuse, FixStop::kRefused, refused);
    }
  }
  // A team ledger that cannot be reached lets nothing go out: sent without it, the document
  // could be paid for twice.
  if (ledger != nullptr) {
    if (Error refused = ledger->uploadRefusal()) {
      return settled(Decision::Kind::kRefuse, FixStop::kRefused, refused);
    }
  }
  Submissions::Hold hold = turn.take(true);
  if (hold.stop != FixStop::kNone) return settled(Decision::Kind::kHold, hold.stop, hold.cause);
  return settled(Decision::Kind::kSubmit);
}

}  // namespace workflow
