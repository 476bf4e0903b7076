/*
 * Plans and fixes a whole folder for a tool session and words the notes that go with the results.
 * Both tools read and check their arguments through folderRun, open the ledger and hand the work
 * to the batch workflow. The plan tallies its records after the batch has returned them, whereas
 * the fix hears them through FolderListener while the batch runs. Either way the result holds
 * counts over all records but names only a limited number of files. The allowance is shared by the
 * session's calls: it bounds what a fix may spend and is charged once the batch returns. planNote
 * and fixNote work from the finished result values alone.
 */
#include "mcp/folder_tools.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "front/records.h"
#include "ledger/ledger.h"
#include "mcp/tool_call.h"
#include "service/jobs.h"
#include "workflow/batch.h"

namespace mcp {
namespace {

using base::Error;
using base::Result;
using base::Value;
using Members = std::vector<std::pair<std::string, Value>>;

std::int64_t number(const Arguments& args, const std::string& name, std::int64_t otherwise) {
  std::string text = argumentOf(args, name);
  std::int64_t value = otherwise;
  // The outcome of from_chars is dropped on purpose: when no number can be read, or it is out of
  // range, `value` is left as it was, so `otherwise` stands.
  if (!text.empty()) (void)std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The folder both tools take, and the batch's options that their arguments set.
struct FolderRun {
  std::string folder;
  workflow::BatchOptions options;
};

// Checks the paths against the session's allowed folders before any batch work starts. An empty
// output_folder skips its check and is passed on empty. For recursive, just the exact text "true"
// turns it on.
Result<FolderRun> folderRun(const platform::Context& ctx, const Arguments& args,
                            const Allowance& allowance) {
  FolderRun run;
  run.folder = argumentOf(args, "folder");
  if (run.folder.empty()) return Error("folder is required");
  platform::Files& files = ctx.os().files;
  if (Error err = checkPath(files, allowance.folders, run.folder, "folder", PathUse::kFolder)) {
    return err;
  }
  run.options.outputDir = argumentOf(args, "output_folder");
  if (!run.options.outputDir.empty()) {
    if (Error err = checkPath(files, allowance.folders, run.options.outputDir, "output_folder",
                              PathUse::kFolder)) {
      return err;
    }
  }
  run.options.recursive = argumentOf(args, "recursive") == "true";
  return run;
}

// The records a result names: those that need a person first, then the others, each in the
// order of the files, kListedFiles at most; the others only counted. Holds no more than it
// names, whatever the folder's size.
class Listing {
 public:
  void add(Value record, bool forAPerson) {
    ++seen_;
    std::vector<Value>& list = forAPerson ? first_ : rest_;
    // Each list is capped by itself, because the order of arrival is not known in advance: a late
    // record that needs a person must still find room after many others have filled their own
    // list.
    if (list.size() < kListedFiles) list.push_back(std::move(record));
  }
  // Moves the records out, so it is meant to be called once, after the last add. Were the cap 3,
  // with 2 records for a person and 5 others, `files` would get the 2 and then 1 of the others,
  // and files_not_listed would be 7 - 3 = 4.
  void into(Members& members) {
    Value files = Value::array();
    for (std::vector<Value>* list : {&first_, &rest_}) {
      for (Value& record : *list) {
        if (files.size() < kListedFiles) files.push_back(std::move(record));
      }
    }
    const std::size_t left = seen_ - files.size();
    members.emplace_back("files", std::move(files));
    if (left > 0) members.emplace_back("files_not_listed", left);
  }

 private:
  std::size_t seen_ = 0;
  std::vector<Value> first_, rest_;
};

// A count of each name, every name present.
Value counts(const std::vector<std::string>& names, const std::vector<std::size_t>& values) {
  Members members;
  for (std::size_t i = 0; i < names.size(); ++i) members.emplace_back(names[i], values[i]);
  return base::sortedObject(std::move(members));
}

// The position of a name here is its slot in the tally, and the counts are reported from the same
// list. Each action a plan record can carry has to be in it; the same holds for kStatuses and the
// records of a fix.
const std::vector<std::string> kActions = {"submit", "follow", "download", "skip",
                                           "refuse", "hold",   "stale",    "failed"};
const std::vector<std::string> kStatuses = {"completed",   "needs_human_review",
                                            "skipped",     "held",
                                            "in_progress", "not_started",
                                            "refused",     "stale",
                                            "failed",      "error"};

std::size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  // A name that is not in the list gives names.size(), one past the last slot, so callers must
  // pass a listed name.
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The session's limit as the batch counts credits.
std::int64_t creditsLeft(const Allowance& allowance) {
  // Capped before the cast: an unsigned limit above the signed maximum would otherwise turn
  // negative and read as less than no credit.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      allowance.credits.left(),
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

// Hears the batch: each file's end as progress, from the workers' threads one at a time,
// and each file's record, tallied and listed, in the order of the files.
class FolderListener : public workflow::BatchListener {
 public:
  FolderListener(const base::Config& config, platform::Progress* progress)
      : config_(config), progress_(progress), tally_(kStatuses.size()) {}

  void begun(std::size_t files) override {
    files_ = files;
    if (progress_ != nullptr) progress_->transferred(0, static_cast<std::int64_t>(files));
  }
  void started(std::size_t) override {}
  void ended(std::size_t, const workflow::FixOutcome&) override {
    // Held over the report as well as the count, so that two workers finishing together cannot
    // report their totals in the wrong order.
    std::lock_guard<std::mutex> lock(mu_);
    ++ended_;
    if (progress_ != nullptr) {
      progress_->transferred(static_cast<std::int64_t>(ended_), static_cast<std::int64_t>(files_));
    }
  }
  // Changes the tally and the listing without taking the lock, so it relies on items being handed
  // over one at a time.
  void settled(const workflow::BatchItem& item) override {
    Value record;
    // A job the call's time left running is no failure: the next call follows it.
    if (item.outcome.stop == workflow::FixStop::kWaitLimit) {
      Members members = {{"input", item.name}, {"status", "in_progress"}};
      if (!item.outcome.jobID.empty()) members.emplace_back("job_id", item.outcome.jobID);
      record = base::sortedObject(std::move(members));
    } else {
      record = front::batchRecord(config_, item);
    }
    // Read before the record is moved into the listing; the tally and the choice of list both need
    // it.
    const std::string status = record.value("status", "");
    ++tally_[indexOf(kStatuses, status)];
    const bool forAPerson = status == "needs_human_review" || status == "refused" ||
                            status == "stale" || status == "failed" || status == "error";
    listing.add(std::move(record), forAPerson);
  }

  std::size_t count(const std::string& status) const { return tally_[indexOf(kStatuses, status)]; }
  Value statuses() const { return counts(kStatuses, tally_); }
  std::size_t files() const { return files_; }

  Listing listing;

 private:
  const base::Config& config_;
  platform::Progress* progress_;
  std::mutex mu_;
  std::size_t files_ = 0;
  std::size_t ended_ = 0;
  std::vector<std::size_t> tally_;
};

std::string limitSetting() {
  return std::string("(") + kCreditLimitVariable + ", or the bundle's setting)";
}

}  // namespace

Result<Value> planPDFFolder(const platform::Context& ctx, const base::Config& config,
                            const Arguments& args, Allowance& allowance) {
  Result<FolderRun> run = folderRun(ctx, args, allowance);
  if (!run) return run.error();
  // Planning goes on without a ledger, the pointer then being null, while fixPDFFolder refuses to
  // run in that case.
  ledger::Opened opened = ledger::open(ctx.os(), config);
  run->options.ledger = opened.ledger.get();
  Result<workflow::Plan> plan = workflow::planBatch(ctx, config, run->folder, run->options);
  if (!plan) return plan.error();
  // Asked for after the plan, so a folder that cannot be planned costs no usage request.
  Result<service::UsageResponse> usage = service::getUsage(ctx, config);
  if (!usage) return usage.error();
  Value record = front::planRecord(*plan, *usage);
  std::vector<std::size_t> tally(kActions.size());
  Listing listing;
  for (Value& file : record["files"]) {
    const std::string action = file.value("action", "");
    ++tally[indexOf(kActions, action)];
    const bool forAPerson = action == "refuse" || action == "stale" || action == "failed";
    // Moves the file out of the record's own array. The other members of `record`, read below, are
    // not touched by this.
    listing.add(std::move(file), forAPerson);
  }
  Members members = {{"total_files", plan->items.size()},
                     {"actions", counts(kActions, tally)},
                     {"credits", record["credits"]},
                     {"available_documents", record["available_documents"]},
                     {"session_credits_left", allowance.credits.left()}};
  if (record.contains("short_by")) members.emplace_back("short_by", record["short_by"]);
  if (plan->notEntered > 0) members.emplace_back("not_entered", plan->notEntered);
  listing.into(members);
  return base::sortedObject(std::move(members));
}

// Gives an empty note when the session can pay for the whole plan. With 12 credits needed and 10
// left it warns; with 10 and 10 it does not. A missing member counts as 0.
std::string planNote(const Value& plan) {
  const std::uint64_t credits = plan.value("credits", std::uint64_t{0});
  const std::uint64_t left = plan.value("session_credits_left", std::uint64_t{0});
  if (credits <= left) return "";
  return "Fixing this folder takes " + base::countOf(credits, "credit") +
         " and this session may reserve " + std::to_string(left) + " more " + limitSetting() +
         ": fix_pdf_folder holds back the files beyond that for another session or a higher "
         "limit.";
}

Result<Value> fixPDFFolder(const platform::Context& ctx, const base::Config& config,
                           const Arguments& args, Allowance& allowance) {
  Result<FolderRun> run = folderRun(ctx, args, allowance);
  if (!run) return run.error();
  const std::int64_t left = creditsLeft(allowance);
  const std::int64_t credits = number(args, "max_credits", left);
  // Too high a max_credits is refused, not quietly lowered: with 7 credits left, 7 passes and 8 is
  // an error. When the argument is absent it equals what is left and passes.
  if (credits > left) {
    return Error("max_credits must not exceed the " +
                 base::countOf(static_cast<unsigned long long>(left), "credit") +
                 " this session may still reserve " + limitSetting());
  }
  // Without the ledger a job left running would be paid for again by the next call.
  ledger::Opened opened = ledger::open(ctx.os(), config);
  if (!opened.ledger) {
    return Error("fix_pdf_folder works only with the ledger of paid jobs; " + opened.notice);
  }
  platform::Clock& clock = ctx.os().clock;
  workflow::BatchOptions& options = run->options;
  options.parallel = kFolderParallel;
  options.maxCredits = credits;
  options.ledger = opened.ledger.get();
  // The result below is built from what the listener gathered, not from items in the outcome, so a
  // large folder's items need not be held until the end.
  options.keepItems = false;
  // A fixed point in time for the whole batch, not a wait granted to each file.
  options.until =
      clock.now() + std::chrono::seconds(number(args, "wait_seconds", kDefaultFolderSeconds));
  FolderListener listener(config, ctx.progress());
  options.listener = &listener;
  // The workers' transfers report nothing of their own: the progress is the files'.
  workflow::BatchOutcome outcome =
      workflow::batchFix(ctx.withProgress(nullptr), config, run->folder, options);
  // Charged before the error and interruption checks: a run that ends early may already have spent
  // credits, and returning first would let the session spend them twice.
  allowance.credits.spent(static_cast<std::uint64_t>(outcome.credits));
  if (outcome.error) return outcome.error;
  if (outcome.interrupted) {
    base::Facts facts;
    facts.interrupted = true;
    return Error("interrupted", facts);
  }
  // Held, refused or failed files do not make a run unfinished, since calling again with the same
  // arguments is advised just for files under way or not started. fixNote covers the held ones
  // separately.
  const bool finished = listener.count("in_progress") == 0 && listener.count("not_started") == 0;
  Members members = {{"total_files", listener.files()},
                     {"statuses", listener.statuses()},
                     {"credits_spent", outcome.credits},
                     {"session_credits_left", allowance.credits.left()},
                     {"finished", finished}};
  if (outcome.notEntered > 0) members.emplace_back("not_entered", outcome.notEntered);
  listener.listing.into(members);
  return base::sortedObject(std::move(members));
}

// Picks one note by urgency: unfinished work first, then files held back for lack of credit,
// otherwise none. With 3 files in progress and 2 not started it speaks of 5 files, and any held
// ones wait for the note of a later call.
std::string fixNote(const Value& run) {
  const Value& statuses = run.contains("statuses") ? run["statuses"] : Value::object();
  auto count = [&](const char* status) { return statuses.value(status, std::uint64_t{0}); };
  if (run.value("finished", true) != true) {
    return "The folder is not finished: " +
           base::countOf(count("in_progress") + count("not_started"), "file") +
           " under way or not started yet. Call fix_pdf_folder again with the same arguments to "
           "go on; nothing paid for is paid again.";
  }
  const std::uint64_t held = count("held");
  if (held == 0) return "";
  const std::uint64_t left = run.value("session_credits_left", std::uint64_t{0});
  // Tells the two causes of held files apart: with nothing left the session's limit was the bound,
  // and a larger max_credits would be refused. With credits left, max_credits was the bound and
  // can be raised within this session.
  if (left == 0) {
    return "No credit was left for " + base::countOf(held, "file") +
           ": this session's credit limit " + limitSetting() +
           " is reached. Start a new session or raise the limit, then call fix_pdf_folder again.";
  }
  return "No credit was left for " + base::countOf(held, "file") +
         " within max_credits: call fix_pdf_folder again with a larger max_credits (this session "
         "may reserve " +
         std::to_string(left) + " more).";
}

}  // namespace mcp
