#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "platform/env.h"

namespace mcp {

// The setting that caps the credits one tool session may reserve.
inline constexpr const char* kCreditLimitVariable = "TAGMEND_MCP_CREDIT_LIMIT";

// The limit of a session whose setting is unset or empty.
inline constexpr std::uint64_t kDefaultCreditLimit = 10;

// The credits one tool session may still reserve. Every submission or retry that the service
// accepted counts one, and so does every upload of a folder's fix; once the count reaches the
// limit, spending calls are refused before anything is sent. The count lives as long as the
// session: it is no organization balance, and a new session starts again from zero.
class CreditLimit {
 public:
  explicit CreditLimit(std::uint64_t limit = kDefaultCreditLimit) : limit_(limit) {}

  // The limit TAGMEND_MCP_CREDIT_LIMIT sets: unset or empty means kDefaultCreditLimit;
  // otherwise a decimal number of credits without sign or blanks, 0 allowing no spending at
  // all. Fails with "TAGMEND_MCP_CREDIT_LIMIT must be a whole number of credits (0 or more),
  // or empty for the default of 10; got %q" (the value as set).
  static base::Result<CreditLimit> fromEnv(platform::Env& env);

  // The refusal of a spending call once the limit is reached: "the credit limit per session
  // (TAGMEND_MCP_CREDIT_LIMIT, or the bundle's setting) is reached: %d credits; start a new
  // session or raise the limit" ("1 credit" for one); none before.
  base::Error refusal() const;

  // The credits the session may still reserve.
  std::uint64_t left() const { return spent_ < limit_ ? limit_ - spent_ : 0; }

  // Counts `credits` that the service accepted, or may have.
  void spent(std::uint64_t credits = 1) { spent_ += credits; }

 private:
  std::uint64_t limit_;
  std::uint64_t spent_ = 0;
};

}  // namespace mcp
