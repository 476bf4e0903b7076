/*
 * Draws one rewritable line on a terminal and composes its text for a single fix or a whole batch,
 * along with the batch's closing summary. Progress reports and redraws can come from different
 * threads, so FixStatus and BatchStatus keep their numbers under a mutex of their own, which
 * line() takes too. StatusLine guards what is on the screen with a second mutex, held while it
 * composes and while it writes, so that output printed through above() does not mix with a redraw.
 * Its thread has to end before the line is erased for good, which stop() sees to.
 */
#include "cli/status_line.h"

#include <cstdio>

#include "base/strings.h"
#include "cli/terminal.h"
#include "front/records.h"
#include "service/records.h"

namespace cli {
namespace {

// Returns to the first column and clears to the end of the row. It reaches a single row, so the
// line must not wrap; fitted() limits its length for that.
constexpr const char* kEraseLine = "\r\x1b[K";

// At most kStatusWidth characters of UTF-8 text, cut between characters.
std::string fitted(const std::string& text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character, any other starts one. At the 80th start
    // the text is cut just before that byte, so no character is split.
    bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts && ++characters > kStatusWidth) return text.substr(0, i);
  }
  return text;
}

}  // namespace

// A negative duration counts as zero. 3723 seconds give 3723 / 3600 = 1 hour, 62 % 60 = 2 minutes
// and 3 seconds, so "1h02m03s"; leading units of zero are left out.
std::string shortDuration(std::chrono::seconds elapsed) {
  long long total = std::max<long long>(0, elapsed.count());
  long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", hours, minutes, seconds);
  } else if (minutes > 0) {
    std::snprintf(text, sizeof text, "%lldm%02llds", minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%llds", seconds);
  }
  return text;
}

// Units are decimal: 999 stays "999 B", 1000 becomes "1.0 kB".
std::string shortBytes(std::int64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

StatusLine::StatusLine(platform::Writer& err, platform::Clock& clock, Compose compose)
    : err_(err), clock_(clock), compose_(std::move(compose)), start_(clock.now()) {
  if (!err_.isTerminal()) {
    // With this flag set above() draws nothing, and as no thread runs and shown_ stays false,
    // stop() writes nothing.
    stopping_ = true;
    return;
  }
  // Held until the constructor returns, so run() on the new thread waits at mu_ until thread_ is
  // assigned.
  std::unique_lock<std::mutex> lock(mu_);
  draw(lock);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread of its own the line stays as first drawn.
  }
}

StatusLine::~StatusLine() { stop(); }

std::chrono::seconds StatusLine::elapsed() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_);
}

// The flag is raised, the thread joined, then the line erased. mu_ is released before the join
// because run() needs it to see the flag and leave; holding it would deadlock.
void StatusLine::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when no thread was started or an earlier call has joined it.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (shown_) (void)err_.write(kEraseLine);
  shown_ = false;
}

// `write` runs with mu_ held, so it must not call above() or stop() on the same object. Clearing
// shown_ makes draw() put the line back even when its text is unchanged; after stop(), `write`
// still runs but no line follows.
void StatusLine::above(const std::function<void()>& write) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shown_) (void)err_.write(kEraseLine);
  shown_ = false;
  write();
  if (!stopping_) draw(lock);
}

// The caller holds mu_, which the unused parameter stands for. Escaping comes before cutting, so
// an escape such as \x1b takes four characters of the width.
void StatusLine::draw(std::unique_lock<std::mutex>&) {
  // File names, job IDs and statuses come from outside: none of them steers the terminal.
  std::string text = fitted(forTerminal(compose_(elapsed())));
  // New text overwrites the old from the first column and then clears the rest of the row, so a
  // shorter text leaves no tail.
  if (shown_ && text == drawn_) return;
  drawn_ = text;
  shown_ = true;
  (void)err_.write("\r" + text + "\x1b[K");
}

void StatusLine::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    clock_.waitFor(wake_, lock, clock_.now() + kStatusRedraw, [this] { return stopping_; });
    // stop() may have set the flag during the wait; drawing then would follow the stop.
    if (!stopping_) draw(lock);
  }
}

void FixStatus::uploading(std::int64_t sent, std::int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::kUploading;
  done_ = sent;
  total_ = total;
}

void FixStatus::waitingForOtherRun() {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::kOtherRun;
}

void FixStatus::waiting(const std::string& jobID, const std::string& status) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::kWaiting;
  // The time waited starts anew for another job ID and goes on when the same job reports a new
  // status.
  if (jobID_ != jobID || !waitingSince_) waitingSince_ = clock_.now();
  jobID_ = jobID;
  status_ = status;
}

void FixStatus::downloading(std::int64_t received, std::optional<std::int64_t> total) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = Phase::kDownloading;
  done_ = received;
  total_ = total;
}

std::string FixStatus::line(std::chrono::seconds elapsed) {
  std::lock_guard<std::mutex> lock(mu_);
  // Called with mu_ held. 512000 of 2048000 bytes give "512.0 kB of 2.0 MB (25%)"; without a
  // total, or with one of zero, the share is left out, which also avoids a division by zero.
  auto amount = [&] {
    std::string text = shortBytes(done_);
    if (total_ && *total_ > 0) {
      text += " of " + shortBytes(*total_) + " (" + std::to_string(done_ * 100 / *total_) + "%)";
    }
    return text;
  };
  switch (phase_) {
    case Phase::kStarting:
      return input_ + ": starting";
    case Phase::kUploading:
      return input_ + ": uploading " + amount();
    case Phase::kOtherRun:
      return input_ + ": another run is working on it; waiting " + shortDuration(elapsed);
    case Phase::kWaiting: {
      // waitingSince_ has a value here: waiting() alone sets this phase, and fills it under the
      // same lock.
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *waitingSince_);
      return "job " + jobID_ + ": " + (status_.empty() ? std::string("sent") : status_) + ", " +
             shortDuration(waited) + " waited";
    }
    case Phase::kDownloading:
      return "job " + jobID_ + ": downloading " + amount();
  }
  return input_;
}

void BatchStatus::begun(std::size_t files) {
  std::lock_guard<std::mutex> lock(mu_);
  files_ = files;
}

void BatchStatus::started(std::size_t) {
  std::lock_guard<std::mutex> lock(mu_);
  ++inFlight_;
}

// Needs an earlier started(), as inFlight_ is unsigned and would wrap below zero. done_ includes
// failed and skipped files.
void BatchStatus::ended(std::size_t, const workflow::FixOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  --inFlight_;
  ++done_;
  if (failedFile(outcome)) ++failed_;
  if (outcome.stop == workflow::FixStop::kSkipped) ++skipped_;
  if (workflow::spentCredit(outcome)) ++credits_;
}

std::string BatchStatus::line(std::chrono::seconds elapsed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (files_ == 0) return "starting";
  std::string text = std::to_string(done_) + " of " + std::to_string(files_) + " done, " +
                     std::to_string(inFlight_) + " in flight, " + std::to_string(failed_) +
                     " failed";
  if (skipped_ > 0) text += ", " + std::to_string(skipped_) + " skipped";
  return text + "; " + base::countOf(credits_, "credit") + "; " + shortDuration(elapsed);
}

// Stale files count as failed in the running line, whereas batchSummary names them apart; held and
// not started files do not count here.
bool failedFile(const workflow::FixOutcome& outcome) {
  front::RecordKind kind = front::recordKind(outcome);
  return kind == front::RecordKind::kFailed || kind == front::RecordKind::kRefused ||
         kind == front::RecordKind::kStale;
}

std::string batchSummary(const front::BatchTally& tally, std::size_t credits,
                         std::chrono::seconds elapsed) {
  using front::RecordKind;
  // 1 failed, 2 refused and 3 not started files read "6 failed".
  const std::size_t failed = tally.count(RecordKind::kFailed) + tally.count(RecordKind::kRefused) +
                             tally.count(RecordKind::kNotStarted);
  std::string text = std::to_string(tally.count(RecordKind::kFixed)) + " fixed, " +
                     std::to_string(tally.count(RecordKind::kReview)) + " for review, " +
                     std::to_string(failed) + " failed, " +
                     std::to_string(tally.count(RecordKind::kSkipped)) + " skipped";
  if (std::size_t stale = tally.count(RecordKind::kStale); stale > 0) {
    text += ", " + std::to_string(stale) + " stale";
  }
  if (std::size_t held = tally.count(RecordKind::kHeld); held > 0) {
    text += ", " + std::to_string(held) + " held";
  }
  return text + "; " + base::countOf(credits, "credit") + "; " + shortDuration(elapsed);
}

}  // namespace cli
