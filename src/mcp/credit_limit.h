#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "platform/env.h"

namespace mcp {

// The setting that caps the credits one tool session may reserve.
inline constexpr const char* kCreditLimitVariable = "TAGMEND_MCP_CREDIT_LIMIT";

// The credits one tool session may still reserve. Every call of a spending tool that the
// service accepted counts one; once the count reaches the limit, spending calls are refused
// before anything is sent. The count lives as long as the session: it is no organization
// balance, and a new session starts again from zero.
class CreditLimit {
 public:
  CreditLimit() = default;  // no limit
  explicit CreditLimit(std::uint64_t limit) : limit_(limit) {}

  // The limit TAGMEND_MCP_CREDIT_LIMIT sets: unset or empty means no limit; otherwise a
  // decimal number of credits without sign or blanks, 0 allowing no spending at all. Fails
  // with "TAGMEND_MCP_CREDIT_LIMIT must be a whole number of credits (0 or more), or empty
  // for no limit; got %q" (the value as set).
  static base::Result<CreditLimit> fromEnv(platform::Env& env);

  // The refusal of a spending call once the limit is reached: "the credit limit per session
  // (TAGMEND_MCP_CREDIT_LIMIT, or the bundle's setting) is reached: %d credits; start a new
  // session or raise the limit" ("1 credit" for one); none before.
  base::Error refusal() const;

  // Counts one spending call that the service accepted.
  void spent() { ++spent_; }

 private:
  std::optional<std::uint64_t> limit_;
  std::uint64_t spent_ = 0;
};

}  // namespace mcp
