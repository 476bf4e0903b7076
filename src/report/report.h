#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "ledger/ledger.h"
#include "platform/context.h"

// The record of an archive: every source PDF of a folder (or of its tree) as it stands now,
// joined with what the ledger kept of it.
namespace report {

// Where a source file stands.
enum class State {
  kFixed,        // its accepted PDF is there
  kNeedsReview,  // its job needs a person: check the review artifact, or make one
  kFailed,       // its job failed, or the fix stopped short
  kRefused,      // nothing was sent: the file, or its outputs, could not be
  kStale,        // its output was made from other content than it holds now
  kHeld,         // a run's credit limit kept it back
  kNotSent,      // no run sent it yet
  kForeign,      // an output is there that tagmend did not write
  kInProgress,   // its job had not ended when it was last read
};
inline constexpr std::size_t kStates = 9;

// The state's words in the report ("fixed", "needs review", "failed", "refused", "stale",
// "held", "not sent yet", "output not made by tagmend", "in progress").
const char* stateName(State state);
// Whether a person must act on the file: a review, a failure, a refusal, a stale output, an
// output tagmend did not make.
bool needsPerson(State state);

// One source file of the report.
struct Row {
  std::string folder;  // its folder below the one given; empty for that folder
  std::string file;    // its name
  State state = State::kNotSent;
  std::string output;  // the output written or found; empty when none
  std::string jobID;   // its job, when one is known
  std::string reason;  // the service's error or the local refusal, when there is one
  std::int64_t pages = 0;
  std::optional<std::int64_t> checksPassed;  // of the service's verification, as it sent it
  std::optional<std::int64_t> checksFailed;
  std::string standard;           // the verification's standard ("PDF/UA-1")
  std::int64_t creditsSpent = 0;  // the credit its job spent
  std::int64_t creditsReturned = 0;
  std::string when;  // UTC time of what the ledger last learnt of it
};

// What a report covers, and how.
struct Options {
  bool recursive = false;
  std::string outputDir;  // the outputs are in this tree, as a batch with --output-dir wrote them
};

// Counts of a report, for the whole and per folder.
struct Counts {
  std::int64_t files = 0;
  std::array<std::int64_t, kStates> states = {};
  std::int64_t creditsSpent = 0;
  std::int64_t creditsReturned = 0;
  void add(const Row& row);
  std::int64_t of(State state) const { return states[static_cast<std::size_t>(state)]; }
  std::int64_t needingPerson() const;
};

// Hands `each` the row of every source PDF of `dir` (workflow::findSources: the same files a
// batch takes, in the same order), until it returns false. A file the ledger never saw is
// "not sent yet"; a file whose size differs from the content recorded for it changed since,
// and what its output is decides (stale, or not sent yet); one the ledger knows by no path is
// looked up by its content. Reads nothing from the service. Fails with the listing's error of
// `dir`; with no ledger every file is "not sent yet", or "output not made by tagmend" when an
// output is there.
base::Error eachRow(const platform::Context& ctx, const base::Config& config,
                    const std::string& dir, ledger::Ledger* ledger, const Options& options,
                    const std::function<bool(const Row&)>& each);

}  // namespace report
