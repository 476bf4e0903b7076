#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "workflow/fix.h"

namespace workflow {

// The files of a run, handed out in their order to the workers that ask, no more in flight
// at once than a limit that may change; and what each came to, kept in their order whatever
// order they end in. After an interruption no further file is handed out. Safe from several
// threads.
class FileQueue {
 public:
  // `files` files; `inFlightLimit` tells how many may be in flight now.
  FileQueue(std::size_t files, std::function<int()> inFlightLimit)
      : files_(files), inFlightLimit_(std::move(inFlightLimit)), outcomes_(files) {}

  // The next file's index, once fewer than the limit are in flight; nothing when every file
  // was handed out or the run was interrupted.
  std::optional<std::size_t> start(const platform::Context& ctx);
  // What the file came to; `interrupted`: no further file starts.
  void finish(std::size_t index, FixOutcome outcome, bool interrupted);
  // The limit may have risen: workers waiting for their turn look again.
  void limitChanged();

  // The outcomes of the files started, by index, and whether the run was interrupted.
  std::vector<std::optional<FixOutcome>> take(bool* interrupted);

 private:
  const std::size_t files_;
  const std::function<int()> inFlightLimit_;
  std::mutex mu_;
  std::condition_variable turn_;
  std::size_t next_ = 0;
  int inFlight_ = 0;
  bool stopped_ = false;      // no further file starts
  bool interrupted_ = false;  // the run was asked to stop after a file
  std::vector<std::optional<FixOutcome>> outcomes_;
};

}  // namespace workflow
