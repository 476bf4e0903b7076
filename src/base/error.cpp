#include "base/error.h"

namespace base {

Error::Error(std::string message)
    : state_(std::make_shared<State>(State{std::move(message), nullptr})) {}

Error Error::wrap(std::string_view prefix, Error cause) {
  return wrap(prefix, std::move(cause), "");
}

Error Error::wrap(std::string_view prefix, Error cause, std::string_view suffix) {
  Error e;
  std::string text(prefix);
  text += cause.message();
  text += suffix;
  e.state_ =
      std::make_shared<State>(State{std::move(text), std::make_shared<Error>(std::move(cause))});
  return e;
}

const std::string& Error::message() const {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }

}  // namespace base
