#include "workflow/batch.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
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
#include "workflow/sources.h"

namespace workflow {
namespace {

using base::Error;

// Refusals found from the files' names alone, before anything is sent: outputs that would
// share a name, and device names.
std::map<std::size_t, Error> refusedByName(platform::Files& files, const std::string& dir,
                                           const std::vector<SourceFile>& found,
                                           const BatchOptions& options) {
  std::map<std::size_t, Error> refused;
  // The two outputs' names of file i, folded as names are compared.
  auto foldedOutputs = [&](std::size_t i) {
    const SourceFile& file = found[i];
    Source source = options.outputDir.empty()
                        ? sourceOf(files, file.path)
                        : sourceInTree(file.path, options.outputDir, file.name);
    return std::array<std::string, 2>{platform::foldedName(source.fixedOutput),
                                      platform::foldedName(source.reviewOutput)};
  };
  const std::hash<std::string_view> hashOf;
  // Each output name is held as its hash beside its file, so that a tree of any size is
  // compared in little memory; only names whose hashes meet are compared in full.
  std::vector<std::pair<std::size_t, std::size_t>> hashed;  // hash of a folded name, file
  hashed.reserve(2 * found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    const SourceFile& file = found[i];
    if (file.kind != SourceFile::Kind::kSource) continue;
    if (platform::isDeviceName(file.path)) {
      refused[i] = Error("not sent: " + file.name + " is the name of a device, not of a file");
      continue;
    }
    for (const std::string& name : foldedOutputs(i)) hashed.emplace_back(hashOf(name), i);
  }
  std::sort(hashed.begin(), hashed.end());
  hashed.erase(std::unique(hashed.begin(), hashed.end()), hashed.end());
  std::map<std::string, std::vector<std::size_t>> byOutput;  // folded output name: its files
  for (std::size_t at = 0, end = 0; at < hashed.size(); at = end) {
    for (end = at + 1; end < hashed.size() && hashed[end].first == hashed[at].first;) ++end;
    if (end - at < 2) continue;
    for (std::size_t k = at; k < end; ++k) {
      const std::size_t i = hashed[k].second;
      for (const std::string& name : foldedOutputs(i)) {
        if (hashOf(name) != hashed[at].first) continue;
        std::vector<std::size_t>& sharing = byOutput[name];
        if (sharing.empty() || sharing.back() != i) sharing.push_back(i);
      }
    }
  }
  (void)dir;
  for (const auto& [name, sharing] : byOutput) {
    if (sharing.size() < 2) continue;
    for (std::size_t i : sharing) {
      if (refused.count(i) > 0) continue;
      std::string others;
      for (std::size_t j : sharing) {
        if (j == i) continue;
        others += (others.empty() ? "" : ", ") + found[j].name;
      }
      refused[i] = Error("not sent: its outputs would have the names of those of " + others +
                         " (names that differ only in letter case are one name on many "
                         "systems); rename one of them");
    }
  }
  return refused;
}

// The source that file index of a run is, with what was found of it before.
Source sourceFor(platform::Files& files, const BatchOptions& options, const SourceFile& file,
                 const std::map<std::size_t, Error>& refused, std::size_t index) {
  Source source = options.outputDir.empty() ? sourceOf(files, file.path)
                                            : sourceInTree(file.path, options.outputDir, file.name);
  if (auto it = refused.find(index); it != refused.end()) source.refusal = it->second;
  if (file.kind == SourceFile::Kind::kUnlistable) source.refusal = file.error;
  if (file.kind == SourceFile::Kind::kNamedLikeOutput) {
    source.note = file.name +
                  " is named like an output, with no file beside it that it would be the output "
                  "of; it is not sent: rename it, or use --output-dir, to have it fixed";
  }
  return source;
}

FixOptions fixOptions(const BatchOptions& batch) {
  FixOptions options;
  options.ledger = batch.ledger;
  options.resendReviews = batch.resendReviews;
  options.skipFinished = true;
  options.update = batch.update;
  options.retryFailed = batch.retryFailed;
  options.checkPDF = batch.checkPDF;
  options.until = batch.until;
  return options;
}

// The files a batch works on, or the error that ends it before the first.
struct Found {
  Sources sources;
  std::map<std::size_t, Error> refused;
};

base::Result<Found> findAll(const platform::Context& ctx, const std::string& dir,
                            const BatchOptions& options) {
  SourceSearch search;
  search.recursive = options.recursive;
  search.outputDir = options.outputDir;
  base::Result<Sources> sources = findSources(ctx, dir, search);
  if (!sources) return sources.error();
  if (sources->files.empty()) {
    base::Facts facts;
    return Found{std::move(*sources), {}};
  }
  Found found;
  found.refused = refusedByName(ctx.os().files, dir, sources->files, options);
  found.sources = std::move(*sources);
  return found;
}

// What the workers of one run share: the files, the credits and the pace, and how they meet.
class Run {
 public:
  // `settled` hears of each file's outcome in the order of the files, one at a time.
  using Settled = std::function<void(BatchItem item)>;
  Run(const BatchOptions& options, Found found, Settled settled)
      : options_(options),
        found_(std::move(found)),
        settled_(std::move(settled)),
        budget_(options.maxCredits),
        backoff_(std::max(1, options.parallel)),
        queue_(
            found_.sources.files.size(), kMostAhead, [this] { return backoff_.inFlightLimit(); },
            [this](std::size_t index, FixOutcome outcome) {
              settled_(BatchItem{found_.sources.files[index].name, std::move(outcome)});
            }) {}

  // One file's say in the run's credits: its answer in the order of the files, its uploads'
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
  const SourceFile& file(std::size_t index) const { return found_.sources.files[index]; }
  Source source(platform::Files& files, std::size_t index) const {
    return sourceFor(files, options_, file(index), found_.refused, index);
  }
  std::size_t notEntered() const { return found_.sources.notEntered; }
  std::size_t files() const { return found_.sources.files.size(); }

 private:
  const BatchOptions& options_;
  const Found found_;
  const Settled settled_;
  CreditBudget budget_;
  Backoff backoff_;
  FileQueue queue_;
};

// Starts files until none is left, on the worker's own platform.
void work(const platform::Context& ctx, const base::Config& config, const BatchOptions& batch,
          Run& run) {
  FixOptions options = fixOptions(batch);
  while (std::optional<std::size_t> index = run.queue().start(ctx)) {
    if (batch.listener != nullptr) batch.listener->started(*index);
    Run::File file(run, *index);
    options.submissions = &file;
    FixOutcome outcome;
    if (batch.until && ctx.os().clock.now() >= *batch.until) {
      outcome.stop = FixStop::kNotStarted;
    } else if (Error refused = run.budget().refusal()) {
      outcome.stop = FixStop::kNotTried;
      outcome.cause = refused;
    } else {
      const Source source = run.source(ctx.os().files, *index);
      outcome = carryOut(ctx, config, source, decide(ctx, config, source, options), options);
    }
    if (batch.listener != nullptr) batch.listener->ended(*index, outcome);
    run.queue().finish(*index, std::move(outcome), ctx.interrupted());
  }
}

// A worker of its own thread: its own transport, when the platform makes one, so that no two
// threads share a connection.
void workBeside(const platform::Context& ctx, const base::Config& config, const BatchOptions& batch,
                Run& run) {
  platform::Platform& shared = ctx.os();
  std::unique_ptr<platform::Http> own = shared.newHttp ? shared.newHttp() : nullptr;
  platform::Platform os{shared.files,  shared.env,         shared.clock, own ? *own : shared.http,
                        shared.random, shared.interruption};
  platform::Context workerCtx = platform::Context::background(os).withProgress(ctx.progress());
  if (ctx.deadline()) workerCtx = workerCtx.withDeadline(*ctx.deadline());
  work(workerCtx, config, batch, run);
}

}  // namespace

bool spentCredit(const FixOutcome& outcome) { return !outcome.jobID.empty() && !outcome.resumed; }

base::Result<Plan> planBatch(const platform::Context& ctx, const base::Config& config,
                             const std::string& dir, const BatchOptions& options) {
  base::Result<Found> found = findAll(ctx, dir, options);
  if (!found) return found.error();
  if (found->sources.files.empty()) return Error("no source PDFs found in directory");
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
  FixOptions fix = fixOptions(options);
  fix.plan = true;
  if (options.pageLimit) {
    base::Result<std::int64_t> limit = options.pageLimit();
    if (!limit) return limit.error();
    fix.maxPages = *limit;
  }
  Plan plan;
  plan.notEntered = found->sources.notEntered;
  const std::vector<SourceFile>& files = found->sources.files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Planned planned(budget, i);
    fix.submissions = &planned;
    const Source source = sourceFor(ctx.os().files, options, files[i], found->refused, i);
    Decision decision = decide(ctx, config, source, fix);
    PlanItem& item = plan.items.emplace_back();
    item.name = files[i].name;
    item.refusal = decision.reason;
    item.facts = std::move(decision.facts);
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
        break;
      case Decision::Kind::kHold:
        item.action = PlanAction::kHold;
        break;
      case Decision::Kind::kStale:
        item.action = PlanAction::kStale;
        item.output = decision.output;
        break;
      case Decision::Kind::kFailedBefore:
        item.action = PlanAction::kFailed;
        item.jobID = decision.earlier->jobID;
        break;
    }
  }
  return plan;
}

BatchOutcome batchFix(const platform::Context& ctx, const base::Config& config,
                      const std::string& dir, const BatchOptions& options) {
  BatchOutcome outcome;
  // One listing, taken before the first file: outputs written during the run stay out of it.
  base::Result<Found> found = findAll(ctx, dir, options);
  if (!found) {
    outcome.error = found.error();
    return outcome;
  }
  outcome.notEntered = found->sources.notEntered;
  if (found->sources.files.empty()) {
    outcome.error = Error("no source PDFs found in directory");
    return outcome;
  }
  const std::string top = dir;
  Run run(options, std::move(*found), [&](BatchItem item) {
    recordSource(ctx.os(), options.ledger, config, platform::joinPath(top, item.name),
                 item.outcome);
    if (options.listener != nullptr) options.listener->settled(item);
    if (options.keepItems) outcome.items.push_back(std::move(item));
  });
  if (options.listener != nullptr) options.listener->begun(run.files());
  const std::size_t workers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(1, options.parallel)), run.files());
  if (workers == 1) {
    work(ctx, config, options, run);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([&] { workBeside(ctx, config, options, run); });
      } catch (const std::system_error&) {
        break;  // the system gives no further thread: fewer workers do the same work
      }
    }
    if (threads.empty()) work(ctx, config, options, run);
    for (std::thread& thread : threads) thread.join();
  }
  FixOutcome notStarted;
  notStarted.stop = FixStop::kNotStarted;
  run.queue().finishUnstarted(notStarted);
  outcome.interrupted = run.queue().interrupted() || ctx.interrupted();
  outcome.credits = run.budget().spent();
  return outcome;
}

}  // namespace workflow
