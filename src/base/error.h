#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// A failure with a one-line message and an optional wrapped cause; empty means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  // The message is prefix + cause's message; the cause stays attached.
  static Error wrap(std::string_view prefix, Error cause);
  // The message is prefix + cause's message + suffix; the cause stays attached.
  static Error wrap(std::string_view prefix, Error cause, std::string_view suffix);

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& message() const;
  // The wrapped error, or nullptr. The program reads only messages: a message already holds
  // its cause's text. The cause is kept so that a test can tell a wrapped failure (a decoder's,
  // a transport's) from a message that only looks like one.
  const Error* cause() const;

 private:
  struct State {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const State> state_;
};

// A value of T or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
