#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/error.h"
#include "workflow/decision.h"

namespace workflow {

// "not submitted; this run's limit of N credits is reached".
base::Error creditLimitReached(std::int64_t limit);

// The credits a run may spend: at most `maxCredits` uploads that the service accepted, or may
// have (a reply lost after the whole upload went out), and none once the service refused the
// key or the balance (HTTP 401, 402, 403). Files have their answer in the order of their
// indexes, whatever order they ask in, so that the same files are held whether they are
// decided one after another (a plan) or many at once (a run). Safe from several threads.
class CreditBudget {
 public:
  explicit CreditBudget(std::int64_t maxCredits) : maxCredits_(maxCredits) {}

  // The answer to file `index`, once every file before it had its own: one that needs a
  // credit is allowed (and counts until settled) or held, one that needs none is let by.
  // Each index from 0 on asks exactly once.
  Submissions::Hold decide(std::size_t index, bool needsCredit);
  // One more upload of a file that had its answer: answered at once.
  Submissions::Hold reserveAgain();
  // An allowed upload's outcome (no error: accepted). Returns whether it counts as spent.
  bool settle(const base::Error& err);
  // An allowed upload that goes out again later: it counts no more until it asks again.
  void release();
  // The service's refusal of the key or the balance, once there was one.
  base::Error refusal();
  // The uploads the service accepted, or may have, so far.
  std::int64_t spent();

 private:
  Submissions::Hold reserveLocked();

  const std::int64_t maxCredits_;  // -1: no limit
  std::mutex mu_;
  std::condition_variable turn_;
  std::size_t nextTurn_ = 0;   // the index whose answer is next
  std::int64_t accepted_ = 0;  // uploads the service accepted, or may have
  std::int64_t pending_ = 0;   // uploads allowed and not settled
  base::Error refusal_;
};

}  // namespace workflow
