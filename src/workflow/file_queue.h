#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/context.h"
#include "workflow/fix.h"

namespace workflow {

// The files of a run, handed out in their order to the workers that ask, no more in flight
// at once than a limit that may change and no more than `mostAhead` past the first one still
// in flight; and what each came to, given out in their order as soon as it and every file
// before it ended, whatever order they end in. After an interruption no further file is handed
// out. Safe from several threads.
class FileQueue {
 public:
  // Told each file's outcome in the order of the files, one call at a time.
  using Settled = std::function<void(std::size_t index, FixOutcome outcome)>;

  // `files` files; `inFlightLimit` tells how many may be in flight now.
  FileQueue(std::size_t files, std::size_t mostAhead, std::function<int()> inFlightLimit,
            Settled settled)
      : files_(files),
        mostAhead_(mostAhead),
        inFlightLimit_(std::move(inFlightLimit)),
        settled_(std::move(settled)) {}

  // The next file's index, once fewer than the limit are in flight; nothing when every file
  // was handed out or the run was interrupted.
  std::optional<std::size_t> start(const platform::Context& ctx);
  // What the file came to; `interrupted`: no further file starts.
  void finish(std::size_t index, FixOutcome outcome, bool interrupted);
  // The limit may have risen: workers waiting for their turn look again.
  void limitChanged();
  // Ends every file not handed out with `outcome`, once the workers are done.
  void finishUnstarted(const FixOutcome& outcome);
  bool interrupted();

 private:
  // Gives out the outcomes that are next in order.
  void settle();

  const std::size_t files_;
  const std::size_t mostAhead_;
  const std::function<int()> inFlightLimit_;
  const Settled settled_;
  std::mutex mu_;
  std::mutex settling_;  // held while outcomes are given out, outside mu_: a slow reader of
                         // them holds up no other worker's start or end
  std::condition_variable turn_;
  std::size_t next_ = 0;
  int inFlight_ = 0;
  bool stopped_ = false;                     // no further file starts
  bool interrupted_ = false;                 // the run was asked to stop after a file
  std::size_t settledTo_ = 0;                // the files before this one were given out
  std::map<std::size_t, FixOutcome> ended_;  // ended, waiting for a file before them
};

}  // namespace workflow
