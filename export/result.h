#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// Why something the exporter was asked to do could not be done, in words for the person who ran
// it (the program prints it after the file's name).
struct Failure {
  std::string message;
};

// What every fallible call of the exporter returns: the value it made, or the one reason it could
// not. The shape of C++23's std::expected, which the C++20 the project builds with lacks; written
// here in a few lines rather than raising the whole build to C++23 for one type. It has no
// conversion to bool, so that no `if (problem)` of an older style compiles against it by mistake,
// and a result left unread is a compiler warning.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }

  // The value; only of a result that is ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  // The reason; only of a result that is not ok().
  const std::string& error() const { return std::get<1>(state_).message; }
  // The failure, to hand on unchanged or with more said before it.
  Failure failure(std::string_view before = "") const { return {std::string(before) + error()}; }

 private:
  std::variant<T, Failure> state_;
};

// The result of a call that makes nothing but can fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  const std::string& error() const { return failure_.value().message; }
  Failure failure(std::string_view before = "") const { return {std::string(before) + error()}; }

 private:
  std::optional<Failure> failure_;
};

// Success, for a function returning Result<void>.
inline Result<void> Done() {
  return {};
}
