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
#include "workflow/credit_budget.h"
#include "workflow/file_queue.h"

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

// What the workers of one run share: the files, the credits and the pace, and how they meet.
class Run {
 public:
  Run(const BatchOptions& options, std::vector<std::string> names)
      : names_(std::move(names)),
        budget_(options.maxCredits),
        backoff_(std::max(1, options.parallel)),
        queue_(names_.size(), [this] { return backoff_.inFlightLimit(); }) {}

  // One file's say in the run's credits: its answer in the order of the names, its uploads'
  // outcomes told to the budget and the back-off. A file that never asked is let by when it
  // ends, so that those after it are answered.
  class File : public Submissions {
   public:
    File(Run& run, std::size_t index) : run_(run), index_(index) {}
    ~File() override {
      if (!decided_) (void)run_.budget_.decide(index_, false);
    }
    Hold decide(bool needsCredit) override {
      if (decided_) return needsCredit ? run_.budget_.reserveAgain() : Hold{};
      decided_ = true;
      return run_.budget_.decide(index_, needsCredit);
    }
    Hold reserveAgain() override { return run_.budget_.reserveAgain(); }
    std::optional<platform::Duration> settle(const Error& err, int attempt) override {
      if (std::optional<platform::Duration> pause = run_.backoff_.pause(err, attempt)) {
        run_.budget_.release();
        return pause;
      }
      if (run_.budget_.settle(err)) {
        run_.backoff_.accepted();
        run_.queue_.limitChanged();
      }
      return std::nullopt;
    }

   private:
    Run& run_;
    const std::size_t index_;
    bool decided_ = false;
  };

  FileQueue& queue() { return queue_; }
  CreditBudget& budget() { return budget_; }
  const std::string& name(std::size_t index) const { return names_[index]; }

  // The items of the files started, in the order of the names.
  BatchOutcome outcome() {
    BatchOutcome run;
    std::vector<std::optional<FixOutcome>> outcomes = queue_.take(&run.interrupted);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i]) run.items.push_back(BatchItem{names_[i], std::move(*outcomes[i])});
    }
    return run;
  }

 private:
  const std::vector<std::string> names_;
  CreditBudget budget_;
  Backoff backoff_;
  FileQueue queue_;
};

// Starts files until none is left, on the worker's own platform.
void work(const platform::Context& ctx, const base::Config& config, const std::string& dir,
          const BatchOptions& batch, Run& run) {
  FixOptions options;
  options.ledger = batch.ledger;
  options.resendReviews = batch.resendReviews;
  options.skipFinished = true;
  while (std::optional<std::size_t> index = run.queue().start(ctx)) {
    if (batch.listener != nullptr) batch.listener->started(*index);
    Run::File file(run, *index);
    options.submissions = &file;
    FixOutcome outcome;
    if (Error refused = run.budget().refusal()) {
      outcome.stop = FixStop::kNotTried;
      outcome.cause = refused;
    } else {
      outcome = fixFile(ctx, config, platform::joinPath(dir, run.name(*index)), options);
    }
    if (batch.listener != nullptr) batch.listener->ended(*index, outcome);
    run.queue().finish(*index, std::move(outcome), ctx.interrupted());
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
  // The run's own budget, asked in the same order; a planned upload counts as the service
  // would count it once accepted.
  CreditBudget budget(options.maxCredits);
  class Planned : public Submissions {
   public:
    Planned(CreditBudget& budget, std::size_t index) : budget_(budget), index_(index) {}
    Hold decide(bool needsCredit) override { return budget_.decide(index_, needsCredit); }
    Hold reserveAgain() override { return budget_.reserveAgain(); }
    std::optional<platform::Duration> settle(const Error&, int) override { return std::nullopt; }

   private:
    CreditBudget& budget_;
    std::size_t index_;
  };
  FixOptions fix;
  fix.ledger = options.ledger;
  fix.resendReviews = options.resendReviews;
  fix.skipFinished = true;
  fix.claims = false;
  std::vector<PlanItem> plan;
  for (std::size_t i = 0; i < names->size(); ++i) {
    Planned planned(budget, i);
    fix.submissions = &planned;
    const Source source = sourceOf(ctx.os().files, platform::joinPath(dir, (*names)[i]));
    Decision decision = decide(ctx, config, source, fix);
    PlanItem& item = plan.emplace_back();
    item.name = (*names)[i];
    switch (decision.kind) {
      case Decision::Kind::kSubmit:
        item.action = PlanAction::kSubmit;
        break;
      case Decision::Kind::kFollow:
        item.action = PlanAction::kFollow;
        item.jobID = decision.earlier->jobID;
        break;
      case Decision::Kind::kDownloadAgain:
        item.action = PlanAction::kDownload;
        item.jobID = decision.earlier->jobID;
        break;
      case Decision::Kind::kSkip:
        item.action = PlanAction::kSkip;
        item.output = decision.output;
        break;
      case Decision::Kind::kRefuse:
        item.action = PlanAction::kRefuse;
        item.refusal = decision.reason;
        break;
      case Decision::Kind::kHold:
        item.action = PlanAction::kHold;
        item.refusal = decision.reason;
        break;
    }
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
