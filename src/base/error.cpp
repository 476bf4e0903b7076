/*
 * Holds each failure in an immutable state that copies share; without one, the readers fall back
 * to defaults.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message, Facts facts)
    : state_(std::make_shared<State>(State{std::move(message), std::move(facts)})) {}

Error Error::wrap(std::string_view prefix, const Error& cause, std::string_view suffix) {
  std::string text(prefix);
  text += cause.message();
  text += suffix;
  // Even an empty cause gives a failure here, since this constructor always allocates a state.
  return Error(std::move(text), cause.facts());
}

const std::string& Error::message() const {
  // Static, so the returned reference outlives the call.
  static const std::string empty;
  return state_ ? state_->message : empty;
}

const Facts& Error::facts() const {
  static const Facts none;
  return state_ ? state_->facts : none;
}

Refusal Error::refusal() const {
  // Comes before the status: a redirected 401 gives kNone, not kKey.
  if (facts().redirected) return Refusal::kNone;
  switch (httpStatus()) {
    case 401:
    case 403:
      return Refusal::kKey;
    case 402:
      return Refusal::kBalance;
    default:
      return Refusal::kNone;
  }
}

}  // namespace base
