#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front/records.h"
#include "platform/clock.h"
#include "platform/streams.h"
#include "workflow/batch.h"
#include "workflow/fix.h"

// What a person sees while a fix or a batch runs in a terminal: one line of status on the
// error stream, rewritten in place. Nothing of it reaches a stream that is not a terminal.
namespace cli {

// The pause between two drawings of the status line, at least.
inline constexpr std::chrono::milliseconds kStatusRedraw{250};
// The most characters of the status line; the rest is cut off.
inline constexpr std::size_t kStatusWidth = 79;

// A duration as "4m10s", "12s" or "1h02m03s".
std::string shortDuration(std::chrono::seconds elapsed);

// A number of bytes as "512 B", "1.4 kB", "23.0 MB".
std::string shortBytes(std::int64_t bytes);

// The text `compose` gives, as forTerminal shows it, drawn on a terminal as one line ("\r", the
// text, "\x1b[K") at once and then, from a thread of its own, whenever it changed, at most
// every kStatusRedraw; erased ("\r\x1b[K") by stop(), which the destructor calls. On a writer
// that is no terminal it does nothing at all.
class StatusLine {
 public:
  // Gives the line's text for the time since the line started.
  using Compose = std::function<std::string(std::chrono::seconds elapsed)>;

  StatusLine(platform::Writer& err, platform::Clock& clock, Compose compose);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Erases the line and draws no more; a second call does nothing.
  void stop();
  // Erases the line, lets `write` print what is to stand above it, and draws it again.
  void above(const std::function<void()>& write);
  // The time since the line started.
  std::chrono::seconds elapsed();

 private:
  void draw(std::unique_lock<std::mutex>& lock);
  void run();

  platform::Writer& err_;
  platform::Clock& clock_;
  Compose compose_;
  const platform::Clock::time_point start_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool shown_ = false;  // a line is on the terminal
  std::string drawn_;   // the text last drawn
  std::thread thread_;
};

// The status of one fix: the upload's bytes, then the job with its status and the time
// waited, then the download. Listens to the fix and composes the line.
class FixStatus : public workflow::FixListener {
 public:
  // `clock` tells the time the job is waited for.
  FixStatus(std::string input, platform::Clock& clock) : input_(std::move(input)), clock_(clock) {}
  void uploading(std::int64_t sent, std::int64_t total) override;
  void waitingForOtherRun() override;
  void waiting(const std::string& jobID, const std::string& status) override;
  void downloading(std::int64_t received, std::optional<std::int64_t> total) override;
  std::string line(std::chrono::seconds elapsed);

 private:
  enum class Phase { kStarting, kUploading, kOtherRun, kWaiting, kDownloading };
  std::mutex mu_;
  const std::string input_;
  platform::Clock& clock_;
  Phase phase_ = Phase::kStarting;
  std::int64_t done_ = 0;
  std::optional<std::int64_t> total_;
  std::string jobID_;
  std::string status_;
  std::optional<platform::Clock::time_point> waitingSince_;
};

// The status of a batch: files done, in flight and failed, credits spent, time elapsed.
class BatchStatus : public workflow::BatchListener {
 public:
  void begun(std::size_t files) override;
  void started(std::size_t index) override;
  void ended(std::size_t index, const workflow::FixOutcome& outcome) override;
  std::string line(std::chrono::seconds elapsed);

 private:
  std::mutex mu_;
  std::size_t files_ = 0;
  std::size_t done_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t failed_ = 0;
  std::size_t skipped_ = 0;
  std::size_t credits_ = 0;
};

// Whether an outcome is a failure of the file: neither done nor skipped.
bool failedFile(const workflow::FixOutcome& outcome);

// The line that ends a batch on a terminal: "12 fixed, 1 for review, 1 failed, 30 skipped;
// 13 credits; 4m10s" (without line end), with ", N stale" and ", N held" after "skipped"
// when there are any.
std::string batchSummary(const front::BatchTally& tally, std::size_t credits,
                         std::chrono::seconds elapsed);

}  // namespace cli
