/*
 * Keeps one count of a run's uploads, accepted plus pending, against its limit, under one mutex.
 * decide() answers in index order and reserves a credit; settle() or release() must then end each
 * reservation exactly once. The first refusal stored stops later reservations.
 */
#include "workflow/credit_budget.h"

#include <string>

#include "base/strings.h"
#include "service/request.h"

namespace workflow {

base::Error creditLimitReached(std::int64_t limit) {
  return base::Error("not submitted; this run's limit of " +
                     base::countOf(static_cast<unsigned long long>(limit), "credit") +
                     " is reached");
}

Submissions::Hold CreditBudget::decide(std::size_t index, bool needsCredit) {
  std::unique_lock<std::mutex> lock(mu_);
  // An index below nextTurn_ passes at once; one that never asks would leave all later ones
  // waiting here.
  turn_.wait(lock, [&] { return nextTurn_ >= index; });
  Submissions::Hold hold = needsCredit ? reserveLocked() : Submissions::Hold{};
  if (nextTurn_ == index) ++nextTurn_;
  lock.unlock();
  turn_.notify_all();
  return hold;
}

Submissions::Hold CreditBudget::reserveAgain() {
  std::lock_guard<std::mutex> lock(mu_);
  return reserveLocked();
}

Submissions::Hold CreditBudget::reserveLocked() {
  if (refusal_) return {FixStop::kNotTried, refusal_};
  // Pending uploads count too: with limit 3, 2 accepted and 1 pending, the next is held.
  if (maxCredits_ >= 0 && accepted_ + pending_ >= maxCredits_) {
    return {FixStop::kCreditLimit, creditLimitReached(maxCredits_)};
  }
  ++pending_;
  return {};
}

bool CreditBudget::settle(const base::Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  --pending_;
  // An error that may have created a job still costs the credit.
  if (!err || !err.acceptedJobID().empty() || service::mayHaveCreatedJob(err)) {
    ++accepted_;
    return true;
  }
  if (err.refusal() != base::Refusal::kNone && !refusal_) refusal_ = err;
  return false;
}

void CreditBudget::release() {
  std::lock_guard<std::mutex> lock(mu_);
  --pending_;
}

std::int64_t CreditBudget::spent() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

base::Error CreditBudget::refusal() {
  std::lock_guard<std::mutex> lock(mu_);
  return refusal_;
}

}  // namespace workflow
