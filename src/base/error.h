#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What later code decides by when something failed, set where the failure happens and kept
// by every error that wraps it. A message is for people; these are the facts.
struct Facts {
  // The status of a reply whose status the request did not accept; 0 when none came.
  int httpStatus = 0;
  // A job that the service accepted although its reply could not be used; empty when none.
  std::string acceptedJobID;
  // The whole request of a change (a POST) went out before the failure, so the service may
  // have acted on it.
  bool sentInFull = false;
  // The run was asked to stop.
  bool interrupted = false;
  // The seconds a refusing reply asked the client to wait before it sends again (its
  // Retry-After in seconds); -1 when it named none.
  int retryAfter = -1;
  // The database's result code of a failed ledger operation (SQLite's extended code); 0 for
  // none.
  int databaseCode = 0;
  // The reply came from an address that a redirect named, which is never sent the key: its
  // status is no refusal of the key or the balance.
  bool redirected = false;
};

// Whose refusal a reply was.
enum class Refusal {
  kNone,
  kKey,      // 401 or 403: the service refuses the key
  kBalance,  // 402: the organization has no credits left
};

// A failure with a one-line message and the facts of what happened; empty means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Facts facts = {});
  // The message is prefix + cause's message (+ suffix); the facts are the cause's.
  static Error wrap(std::string_view prefix, const Error& cause, std::string_view suffix = {});

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& message() const;
  const Facts& facts() const;

  int httpStatus() const { return facts().httpStatus; }
  const std::string& acceptedJobID() const { return facts().acceptedJobID; }
  bool sentInFull() const { return facts().sentInFull; }
  bool interrupted() const { return facts().interrupted; }
  int retryAfter() const { return facts().retryAfter; }
  // The key's or the balance's refusal, read from the reply's status; none for a reply that
  // came across a redirect.
  Refusal refusal() const;

 private:
  struct State {
    std::string message;
    Facts facts;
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
