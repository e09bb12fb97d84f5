// Result<T, E>: the value-or-error type every fallible operation returns.
//
// Errors travel as values between components; nothing throws across a
// component boundary. A Result is either a T or an E, never both, never
// neither. Accessing the wrong side is a programming error and aborts.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace dz {

/// Wraps an error so that it converts into any Result<T, E> whose E can be
/// built from it: `return fail(TaskError::not_found());`.
template <class E>
struct Failure {
  E error;
};

template <class E>
[[nodiscard]] Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G>&& f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Failure<G>& f) : v_(std::in_place_index<1>, E(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return *std::get_if<0>(&v_); }
  const T& value() const& { check(true); return *std::get_if<0>(&v_); }
  T&& value() && { check(true); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check(false); return *std::get_if<1>(&v_); }
  const E& error() const& { check(false); return *std::get_if<1>(&v_); }
  E&& error() && { check(false); return std::move(*std::get_if<1>(&v_)); }

  /// The error re-wrapped for returning from a function with another T.
  Failure<E> failure() const& { return Failure<E>{error()}; }
  Failure<E> failure() && { return Failure<E>{std::move(*this).error()}; }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) std::abort();
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G>&& f) : err_(std::in_place_index<1>, E(std::move(f.error))) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Failure<G>& f) : err_(std::in_place_index<1>, E(f.error)) {}

  bool ok() const { return err_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) std::abort();
  }

  E& error() & { check_error(); return *std::get_if<1>(&err_); }
  const E& error() const& { check_error(); return *std::get_if<1>(&err_); }
  E&& error() && { check_error(); return std::move(*std::get_if<1>(&err_)); }
  Failure<E> failure() const& { return Failure<E>{error()}; }
  Failure<E> failure() && { return Failure<E>{std::move(*this).error()}; }

 private:
  void check_error() const {
    if (ok()) std::abort();
  }
  std::variant<std::monostate, E> err_;
};

}  // namespace dz
