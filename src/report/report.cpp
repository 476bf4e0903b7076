/*
 * Turns a walk over a folder's source files into rows, each built from what is on the disk and
 * what the ledger kept. For a file, the outputs beside it or in the output tree are looked for
 * first, then the ledger is asked by path. A record of the path decides before a job known by the
 * path, and the file's content is looked up only when neither exists. The helpers fill the row
 * they are given: one maps a record to a state, one maps a job, and one copies the job's facts
 * without touching the state. Rows go straight to the caller's function and are not kept here; the
 * caller can sum them with the counters.
 */
#include "report/report.h"

#include "base/json.h"
#include "platform/files.h"
#include "platform/whole_file.h"
#include "service/records.h"
#include "workflow/decision.h"
#include "workflow/sources.h"

namespace report {
namespace {

using base::Error;

bool isRegularFile(platform::Files& files, const std::string& path) {
  // A path whose stat fails counts as not there, just as a folder of that name does.
  base::Result<platform::FileInfo> info = files.stat(path);
  return info && info->regular;
}

// The service's verification, as it sent it: its counts and standard, when it has them.
void readVerification(const std::string& text, Row& row) {
  // The nesting is checked before parsing, so text nested too deep never reaches the parser. Text
  // that is empty, malformed or not an object leaves the row's fields unset.
  if (text.empty() || base::nestsTooDeep(text)) return;
  base::Result<base::Value> value = base::parseGeneric(text);
  if (!value || !value->is_object()) return;
  // A missing or non-numeric count stays nullopt, which keeps "not reported" apart from a reported
  // 0.
  auto count = [&](const char* name) -> std::optional<std::int64_t> {
    auto it = value->find(name);
    if (it == value->end() || !it->is_number()) return std::nullopt;
    // Read as a double, so that 12 and 12.0 both give 12; a fraction is cut off.
    return static_cast<std::int64_t>(it->get<double>());
  };
  row.checksPassed = count("checks_passed");
  row.checksFailed = count("checks_failed");
  if (auto it = value->find("standard"); it != value->end() && it->is_string()) {
    row.standard = it->get<std::string>();
  }
}

// What a job's facts put in the row: its pages, verification and credit.
void fromJob(const ledger::Job& job, Row& row) {
  row.jobID = job.jobID;
  row.pages = job.pages;
  readVerification(job.verification, row);
  // A returned credit is tested first: a completed job whose credit came back counts 0 spent and 1
  // returned, never both.
  if (job.creditReturned) {
    row.creditsReturned = 1;
  } else if (job.status == service::kStatusCompleted) {
    row.creditsSpent = 1;
  }
  // A time already taken from the path's record stays; the job's time only fills the gap.
  if (row.when.empty()) row.when = job.updated;
}

// Where a job alone leaves its file: by its status and the output there.
State stateOfJob(const ledger::Job& job, bool fixedThere, bool reviewThere, Row& row) {
  // Besides returning the state, this may write the row's reason; the other fields are left to
  // fromJob.
  if (job.status == service::kStatusCompleted) {
    if (fixedThere) return State::kFixed;
    row.reason =
        "its job is done but its output is not there; the next batch downloads it "
        "again without a credit";
    return State::kNotSent;
  }
  if (job.status == service::kStatusNeedsReview) {
    if (!reviewThere && !job.output.empty()) row.reason = "its review artifact is not there";
    return State::kNeedsReview;
  }
  if (job.status == service::kStatusFailed) {
    row.reason = job.error;
    return State::kFailed;
  }
  // Whatever other status the job holds, one unknown here included, counts as not ended.
  return State::kInProgress;
}

State stateOfRecord(const ledger::SourceRecord& record, bool reviewOutput) {
  using ledger::SourceState;
  switch (record.state) {
    case SourceState::kFixed:
      return State::kFixed;
    case SourceState::kReview:
      return State::kNeedsReview;
    case SourceState::kFailed:
      return State::kFailed;
    case SourceState::kRefused:
      return State::kRefused;
    case SourceState::kSkipped:
      // A skipped record does not tell which kind of output was there, so the caller passes what
      // the disk shows: true only when the review artifact exists and the fixed PDF does not.
      return reviewOutput ? State::kNeedsReview : State::kFixed;
    case SourceState::kForeign:
      return State::kForeign;
    case SourceState::kHeld:
      return State::kHeld;
    case SourceState::kStale:
      return State::kStale;
    case SourceState::kNotStarted:
      return State::kNotSent;
  }
  return State::kNotSent;
}

}  // namespace

const char* stateName(State state) {
  switch (state) {
    case State::kFixed:
      return "fixed";
    case State::kNeedsReview:
      return "needs review";
    case State::kFailed:
      return "failed";
    case State::kRefused:
      return "refused";
    case State::kStale:
      return "stale";
    case State::kHeld:
      return "held";
    case State::kNotSent:
      return "not sent yet";
    case State::kForeign:
      return "output not made by tagmend";
    case State::kInProgress:
      return "in progress";
  }
  return "";
}

bool needsPerson(State state) {
  return state == State::kNeedsReview || state == State::kFailed || state == State::kRefused ||
         state == State::kStale || state == State::kForeign;
}

void Counts::add(const Row& row) {
  ++files;
  // The state's value is the index, so kStates must grow with the enum: with 9 states the last
  // index is 8, and a tenth would write past the array.
  ++states[static_cast<std::size_t>(row.state)];
  creditsSpent += row.creditsSpent;
  creditsReturned += row.creditsReturned;
}

std::int64_t Counts::needingPerson() const {
  std::int64_t n = 0;
  // With two fixed rows, one failed and one stale, only the last two states pass needsPerson, and
  // the sum is 2.
  for (std::size_t i = 0; i < kStates; ++i) {
    if (needsPerson(static_cast<State>(i))) n += states[i];
  }
  return n;
}

Error eachRow(const platform::Context& ctx, const base::Config& config, const std::string& dir,
              ledger::Ledger* ledger, const Options& options,
              const std::function<bool(const Row&)>& each) {
  platform::Platform& os = ctx.os();
  platform::Files& files = os.files;
  workflow::SourceSearch search;
  search.recursive = options.recursive;
  search.outputDir = options.outputDir;
  // One lookup or more for every file: at one moment of the ledger, without a lock each.
  std::unique_ptr<ledger::ReadHold> reading = ledger != nullptr ? ledger->holdReading() : nullptr;
  // The hold taken above lives until this walk returns, so it also covers the calls to `each`.
  return workflow::eachSource(ctx, dir, search, [&](const workflow::SourceFile& file) {
    Row row;
    const std::string folder = platform::dirName(file.name);
    // A file directly in the given folder has "." as its directory, which the row shows as empty.
    row.folder = folder == "." ? std::string() : folder;
    row.file = platform::baseName(file.name);
    if (file.kind == workflow::SourceFile::Kind::kUnlistable) {
      row.state = State::kRefused;
      row.reason = file.error.message();
      // What cannot be listed becomes a row, and the walk goes on if `each` agrees.
      return each(row);
    }
    if (file.kind == workflow::SourceFile::Kind::kNamedLikeOutput) {
      row.state = State::kRefused;
      row.reason =
          "named like an output, with no file beside it that it would be the output "
          "of; rename it, or use --output-dir, to have it fixed";
      return each(row);
    }
    const workflow::Source source =
        options.outputDir.empty() ? workflow::sourceOf(files, file.path)
                                  : workflow::sourceInTree(file.path, options.outputDir, file.name);
    const bool fixedThere = isRegularFile(files, source.fixedOutput);
    const bool reviewThere = isRegularFile(files, source.reviewOutput);
    // The fixed PDF wins when both outputs exist.
    const std::string present = fixedThere    ? source.fixedOutput
                                : reviewThere ? source.reviewOutput
                                              : std::string();
    base::Result<platform::FileInfo> info = files.stat(file.path);
    const std::int64_t size = info ? info->size : -1;

    std::optional<ledger::SourceView> view;
    if (ledger != nullptr) {
      base::Result<ledger::SourceView> known =
          ledger->sourceAt(config.BaseURL, ledger::ledgerPath(os, file.path));
      // A failed lookup leaves the view empty, and the file is then treated like one the ledger
      // does not know by path.
      if (known) view = std::move(*known);
    }
    if (view && view->record) {
      const ledger::SourceRecord& record = *view->record;
      row.when = record.time;
      row.output = record.output;
      row.reason = record.reason;
      // Comparing sizes needs no read of the file: a record of 1000 bytes against a file of 1200
      // takes this branch. A record without content skips the test.
      if (record.content && record.content->size != size) {
        // What the ledger knows is of other content than the file holds now.
        row.state = present.empty() ? State::kNotSent : State::kStale;
        row.reason = present.empty() ? "the file changed since it was last sent"
                                     : "the file changed since its output was made";
        row.output = present;
        // The job that made what is there now, and what it spent.
        if (view->job && !present.empty()) fromJob(*view->job, row);
      } else {
        row.state = stateOfRecord(record, !fixedThere && reviewThere);
        // A run that stopped waiting left its job running at the service.
        if (record.state == ledger::SourceState::kFailed && view->job &&
            !ledger::hasEnded(*view->job)) {
          row.state = State::kInProgress;
        }
        // The output named by the record is kept; the one found on disk only fills an empty field.
        if (row.output.empty()) row.output = present;
        if (view->job) fromJob(*view->job, row);
        // Must follow fromJob, which sets the job's ID: the record's ID has the last word.
        if (!record.jobID.empty()) row.jobID = record.jobID;
      }
    } else if (view && view->job) {
      row.state = stateOfJob(*view->job, fixedThere, reviewThere, row);
      fromJob(*view->job, row);
      row.output = present;
    } else {
      // A file the ledger knows by no path: it may be one fixed elsewhere, or moved since.
      std::optional<ledger::Job> job;
      if (ledger != nullptr) {
        // Hashing reads the whole file, so it is left to this last case and skipped without a
        // ledger.
        base::Result<platform::Digest> digest = platform::digestFile(files, file.path);
        if (digest && !digest->sha256.empty()) {
          base::Result<std::optional<ledger::Job>> latest =
              ledger->latest(config.BaseURL, ledger::Content{digest->size, digest->sha256});
          // Two checks: the lookup may fail, or succeed and find no job for this content.
          if (latest && *latest) job = **latest;
        }
      }
      if (job) {
        row.state = stateOfJob(*job, fixedThere, reviewThere, row);
        fromJob(*job, row);
        row.output = present;
      } else if (!present.empty()) {
        row.state = State::kForeign;
        row.output = present;
        row.reason = "tagmend has no record of writing it";
      } else {
        row.state = State::kNotSent;
      }
    }
    return each(row);
  });
}

}  // namespace report
