#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velto {

// An operation's error, carried as a value. The text is what the page sees when the
// error crosses the bridge, so it is worded for people.
struct Error {
  std::string text;
};

// Either nothing (success) or an error.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status ok() { return {}; }

  bool isOk() const { return !error_; }
  explicit operator bool() const { return isOk(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value or an error.
template <typename T>
class Result {
 public:
  using ValueType = T;

  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design

  bool isOk() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return isOk(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

  Status status() const { return isOk() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> state_;
};

}  // namespace velto
