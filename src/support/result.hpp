#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorix {

// The error side of a Result, as std::unexpected is for std::expected (which g++ 12 lacks).
template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T>
inline constexpr bool is_failure_v = false;
template <typename E>
inline constexpr bool is_failure_v<Failure<E>> = true;

// A value or an error, shaped like std::expected: `has_value`/`operator bool`, `value` and `error`
// (each throws when the other is held), and unchecked `*`/`->`. A value converts implicitly; an error comes as fail(e).
template <typename T, typename E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !is_failure_v<std::remove_cvref_t<U>>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <typename G>
  requires std::is_constructible_v<E, G&&> Result(Failure<G> failure)
      : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    check();
    return std::get<0>(state_);
  }
  const T& value() const& {
    check();
    return std::get<0>(state_);
  }
  T&& value() && {
    check();
    return std::move(std::get<0>(state_));
  }

  T& operator*() & { return *std::get_if<0>(&state_); }
  const T& operator*() const& { return *std::get_if<0>(&state_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&state_)); }
  T* operator->() { return std::get_if<0>(&state_); }
  const T* operator->() const { return std::get_if<0>(&state_); }

  // Checked, unlike std::expected's: reading the error of a value is a fault worth an exception.
  E& error() & {
    check_error();
    return std::get<1>(state_);
  }
  const E& error() const& {
    check_error();
    return std::get<1>(state_);
  }
  E&& error() && {
    check_error();
    return std::move(std::get<1>(state_));
  }

 private:
  void check() const {
    if (!has_value()) throw std::logic_error("Result::value() called on an error");
  }
  void check_error() const {
    if (has_value()) throw std::logic_error("Result::error() called on a value");
  }

  std::variant<T, E> state_;
};

}  // namespace quorix
