/*
 * Reads the session's credit limit from the environment and words the refusal once the spent
 * credits reach it. A malformed setting is an error rather than a silent fallback to the default.
 */
#include "mcp/credit_limit.h"

#include <charconv>
#include <string>

#include "base/strings.h"

namespace mcp {

base::Result<CreditLimit> CreditLimit::fromEnv(platform::Env& env) {
  std::optional<std::string> text = env.get(kCreditLimitVariable);
  if (!text || text->empty()) return CreditLimit();
  std::uint64_t limit = 0;
  const char* end = text->data() + text->size();
  // from_chars takes no sign, blank or prefix; a number beyond 64 bits is refused too.
  auto [stop, ec] = std::from_chars(text->data(), end, limit);
  // Both tests are needed: "abc" fails with an error code, while "10x" parses as 10 and is caught
  // because parsing stopped before the end.
  if (ec != std::errc() || stop != end) {
    return base::Error(std::string(kCreditLimitVariable) +
                       " must be a whole number of credits (0 or more), or empty for the default "
                       "of " +
                       std::to_string(kDefaultCreditLimit) + "; got " + base::quoted(*text));
  }
  return CreditLimit(limit);
}

base::Error CreditLimit::refusal() const {
  // A limit of 0 refuses from the first call, as 0 spent is not below 0.
  if (spent_ < limit_) return {};
  return base::Error(std::string("the credit limit per session (") + kCreditLimitVariable +
                     ", or the bundle's setting) is reached: " + base::countOf(limit_, "credit") +
                     "; start a new session or raise the limit");
}

}  // namespace mcp
