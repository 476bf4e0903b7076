#include "workflow/batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "platform/files.h"
#include "service/download.h"
#include "service/request.h"

namespace workflow {
namespace {

using base::Error;

// The first bytes of an AppleDouble file, the metadata that macOS keeps as "._name".
constexpr char kAppleDoubleSignature[4] = {0x00, 0x05, 0x16, 0x07};

// Whether the file begins with the AppleDouble signature; one that cannot be read does not.
bool isAppleDouble(platform::Files& files, const std::string& path) {
  base::Result<std::unique_ptr<platform::File>> file = files.openRead(path);
  if (!file) return false;
  char head[sizeof kAppleDoubleSignature];
  std::size_t got = 0;
  while (got < sizeof head) {
    base::Result<std::size_t> n = (*file)->read(head + got, sizeof head - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got == sizeof head && std::memcmp(head, kAppleDoubleSignature, sizeof head) == 0;
}

Error creditLimitReached(std::int64_t limit) {
  return Error("not submitted; this run's limit of " + std::to_string(limit) +
               (limit == 1 ? " credit" : " credits") + " is reached");
}

// How long a worker waiting for its turn sleeps before it looks at the interruption again.
constexpr auto kTurnCheck = std::chrono::milliseconds(100);

// What the workers of one run share: the next file to start, how many may be in flight, the
// uploads' state and what each file came to. Every member is guarded by mu_.
class Run : public Submissions {
 public:
  Run(const BatchOptions& options, std::vector<std::string> names)
      : parallel_(std::max(1, options.parallel)),
        inFlightLimit_(parallel_),
        maxCredits_(options.maxCredits),
        names_(std::move(names)),
        items_(names_.size()) {}

  Hold reserve() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (refusal_) return {FixStop::kNotTried, refusal_};
    if (maxCredits_ >= 0 && accepted_ + pending_ >= maxCredits_) {
      return {FixStop::kCreditLimit, creditLimitReached(maxCredits_)};
    }
    ++pending_;
    return {};
  }

  std::optional<platform::Duration> settle(const Error& err, int attempt) override {
    std::lock_guard<std::mutex> lock(mu_);
    --pending_;
    const int status = err.httpStatus();
    // A reply that asks for a pause took nothing; with others in flight, fewer go on.
    if (err && (status == 429 || status == 503) && parallel_ > 1 && attempt < kMostResends) {
      inFlightLimit_ = std::max(1, inFlightLimit_ - 1);
      sinceLowered_ = 0;
      platform::Duration pause = err.retryAfter() >= 0 ? std::chrono::seconds(err.retryAfter())
                                                       : std::chrono::seconds(2 << attempt);
      return std::clamp<platform::Duration>(pause, std::chrono::seconds(1), kLongestPause);
    }
    if (!err || !err.acceptedJobID().empty() || service::mayHaveCreatedJob(err)) {
      ++accepted_;
      // Accepted uploads win back the files in flight that a pause took, one at a time.
      if (inFlightLimit_ < parallel_ && ++sinceLowered_ >= inFlightLimit_) {
        ++inFlightLimit_;
        sinceLowered_ = 0;
        turn_.notify_all();
      }
    } else if (err.refusal() != base::Refusal::kNone && !refusal_) {
      refusal_ = err;
    }
    return std::nullopt;
  }

  // The next file to start, once fewer than the limit are in flight; nothing when all were
  // started or the run was interrupted.
  std::optional<std::size_t> start(const platform::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (next_ >= names_.size() || stopped_) return std::nullopt;
      if (ctx.interrupted()) {
        stopped_ = true;
        return std::nullopt;
      }
      if (inFlight_ < inFlightLimit_) break;
      turn_.wait_for(lock, kTurnCheck);
    }
    ++inFlight_;
    return next_++;
  }

  // Whether a file may be worked on or is recorded as not tried after a refusal.
  Error refusal() {
    std::lock_guard<std::mutex> lock(mu_);
    return refusal_;
  }

  // Keeps what the file came to; after an interruption no further file starts.
  void finish(std::size_t index, FixOutcome outcome, bool interrupted) {
    std::lock_guard<std::mutex> lock(mu_);
    items_[index] = BatchItem{names_[index], std::move(outcome)};
    --inFlight_;
    if (interrupted) stopped_ = interrupted_ = true;
    turn_.notify_all();
  }

  const std::string& name(std::size_t index) const { return names_[index]; }

  // The items of the files started, in the order of the names.
  BatchOutcome outcome() {
    BatchOutcome run;
    for (std::optional<BatchItem>& item : items_) {
      if (item) run.items.push_back(std::move(*item));
    }
    run.interrupted = interrupted_;
    return run;
  }

 private:
  const int parallel_;
  int inFlightLimit_;
  const std::int64_t maxCredits_;
  const std::vector<std::string> names_;

  std::mutex mu_;
  std::condition_variable turn_;
  std::size_t next_ = 0;
  int inFlight_ = 0;
  int sinceLowered_ = 0;       // uploads accepted since the limit last changed
  std::int64_t accepted_ = 0;  // uploads the service accepted, or may have
  std::int64_t pending_ = 0;   // uploads under way
  Error refusal_;              // the key's or the balance's, which ends the uploads
  bool stopped_ = false;       // no further file starts
  bool interrupted_ = false;   // the run was asked to stop after a file
  std::vector<std::optional<BatchItem>> items_;
};

// Starts files until none is left, on the worker's own platform.
void work(const platform::Context& ctx, const base::Config& config, const std::string& dir,
          const BatchOptions& batch, Run& run) {
  FixOptions options;
  options.submissions = &run;
  options.ledger = batch.ledger;
  options.resendReviews = batch.resendReviews;
  options.skipFinished = true;
  while (std::optional<std::size_t> index = run.start(ctx)) {
    if (batch.listener != nullptr) batch.listener->started(*index);
    FixOutcome outcome;
    if (Error refused = run.refusal()) {
      outcome.stop = FixStop::kNotTried;
      outcome.cause = refused;
    } else {
      outcome = fixFile(ctx, config, platform::joinPath(dir, run.name(*index)), options);
    }
    if (batch.listener != nullptr) batch.listener->ended(*index, outcome);
    run.finish(*index, std::move(outcome), ctx.interrupted());
  }
}

// A worker of its own thread: its own transport, when the platform makes one, so that no two
// threads share a connection.
void workBeside(const platform::Context& ctx, const base::Config& config, const std::string& dir,
                const BatchOptions& batch, Run& run) {
  platform::Platform& shared = ctx.os();
  std::unique_ptr<platform::Http> own = shared.newHttp ? shared.newHttp() : nullptr;
  platform::Platform os{shared.files,  shared.env,         shared.clock, own ? *own : shared.http,
                        shared.random, shared.interruption};
  platform::Context workerCtx = platform::Context::background(os).withProgress(ctx.progress());
  if (ctx.deadline()) workerCtx = workerCtx.withDeadline(*ctx.deadline());
  work(workerCtx, config, dir, batch, run);
}

}  // namespace

bool spentCredit(const FixOutcome& outcome) { return !outcome.jobID.empty() && !outcome.resumed; }

bool isSourcePDF(std::string_view name, bool directory) {
  if (directory || service::isTempName(name)) return false;
  std::string lower = base::toLowerASCII(name);
  return base::hasSuffix(lower, ".pdf") && !base::hasSuffix(lower, kFixedSuffix) &&
         !base::hasSuffix(lower, kReviewSuffix);
}

base::Result<std::vector<std::string>> sourcePDFs(const platform::Context& ctx,
                                                  const std::string& dir) {
  base::Result<std::vector<platform::DirEntry>> entries = ctx.os().files.listDir(dir);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.hidden || !isSourcePDF(entry.name, entry.directory)) continue;
    // macOS leaves "._name" beside a file on shared drives: its metadata, never a PDF.
    if (entry.name.starts_with("._") &&
        isAppleDouble(ctx.os().files, platform::joinPath(dir, entry.name))) {
      continue;
    }
    names.push_back(entry.name);
  }
  if (names.empty()) return Error("no source PDFs found in directory");
  return names;
}

base::Result<std::vector<PlanItem>> planBatch(const platform::Context& ctx,
                                              const base::Config& config, const std::string& dir,
                                              const BatchOptions& options) {
  base::Result<std::vector<std::string>> names = sourcePDFs(ctx, dir);
  if (!names) return names.error();
  platform::Files& files = ctx.os().files;
  auto exists = [&](const std::string& path) {
    base::Result<platform::FileInfo> info = files.stat(path);
    return info && info->regular;
  };
  std::vector<PlanItem> plan;
  std::int64_t credits = 0;
  for (const std::string& name : *names) {
    PlanItem& item = plan.emplace_back();
    item.name = name;
    const std::string path = platform::joinPath(dir, name);
    service::JobResponse fixed, review;
    fixed.Status = service::kStatusCompleted;
    review.Status = service::kStatusNeedsReview;
    const std::string fixedOutput = outputName(path, fixed);
    const std::string reviewOutput = outputName(path, review);
    if (exists(fixedOutput) || (!options.resendReviews && exists(reviewOutput))) {
      item.action = PlanAction::kSkip;
      item.output = exists(fixedOutput) ? fixedOutput : reviewOutput;
      continue;
    }
    base::Result<service::Content> content = service::readContent(ctx, path);
    if (!content) {
      item.action = PlanAction::kRefuse;
      item.refusal = content.error();
      continue;
    }
    if (Error err = service::checkOutputPath(ctx, fixedOutput)) {
      item.action = PlanAction::kRefuse;
      item.refusal = err;
      continue;
    }
    std::optional<service::LedgerJob> earlier;
    if (options.ledger != nullptr) earlier = options.ledger->latest(config.BaseURL, *content);
    if (earlier && followsEarlierJob(*earlier, options.resendReviews, exists(reviewOutput))) {
      item.action = service::hasEnded(*earlier) ? PlanAction::kDownload : PlanAction::kFollow;
      item.jobID = earlier->jobID;
      continue;
    }
    if (options.maxCredits >= 0 && credits >= options.maxCredits) {
      item.action = PlanAction::kHold;
      item.refusal = creditLimitReached(options.maxCredits);
      continue;
    }
    ++credits;
  }
  return plan;
}

BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir, const BatchOptions& options) {
  BatchOutcome outcome;
  // One listing, taken before the first file: outputs written during the run stay out of it.
  base::Result<std::vector<std::string>> names = sourcePDFs(ctx, dir);
  if (!names) {
    outcome.error = names.error();
    return outcome;
  }

  if (options.listener != nullptr) options.listener->begun(names->size());
  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, options.parallel)), names->size());
  Run run(options, std::move(*names));
  if (workers == 1) {
    work(ctx, config, dir, options, run);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([&] { workBeside(ctx, config, dir, options, run); });
      } catch (const std::system_error&) {
        break;  // the system gives no further thread: fewer workers do the same work
      }
    }
    if (threads.empty()) work(ctx, config, dir, options, run);
    for (std::thread& thread : threads) thread.join();
  }
  return run.outcome();
}

}  // namespace workflow
