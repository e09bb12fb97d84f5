// Result<T, E>: the value-or-error type every fallible operation returns.
//
// Errors travel as values between components; nothing throws across a
// component boundary. A Result is either a T or an E, never both, never
// neither. Accessing the wrong side is a programming error and aborts.
//
// Kept as a tagged union of its own rather than a std::variant: every call
// of a reader returns one, and the variant's destructor and moves went
// through its visitation tables, out of line, on every return.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

  Result() requires std::is_default_constructible_v<T> : ok_(true) { std::construct_at(&value_); }
  Result(const T& value) : ok_(true) { std::construct_at(&value_, value); }
  Result(T&& value) : ok_(true) { std::construct_at(&value_, std::move(value)); }
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : ok_(true) {
    std::construct_at(&value_, T(std::forward<U>(value)));
  }
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G>&& f) : ok_(false) {
    std::construct_at(&error_, E(std::move(f.error)));
  }
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Failure<G>& f) : ok_(false) {
    std::construct_at(&error_, E(f.error));
  }

  Result(const Result& o) requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
      : ok_(o.ok_) {
    if (ok_) {
      std::construct_at(&value_, o.value_);
    } else {
      std::construct_at(&error_, o.error_);
    }
  }
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>)
    requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
      : ok_(o.ok_) {
    if (ok_) {
      std::construct_at(&value_, std::move(o.value_));
    } else {
      std::construct_at(&error_, std::move(o.error_));
    }
  }
  Result& operator=(const Result& o) requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
  {
    if (this != &o) {
      Result copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                         std::is_nothrow_move_constructible_v<E>)
    requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
  {
    if (this != &o) {
      destroy();
      ok_ = o.ok_;
      if (ok_) {
        std::construct_at(&value_, std::move(o.value_));
      } else {
        std::construct_at(&error_, std::move(o.error_));
      }
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & { check(true); return value_; }
  const T& value() const& { check(true); return value_; }
  T&& value() && { check(true); return std::move(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check(false); return error_; }
  const E& error() const& { check(false); return error_; }
  E&& error() && { check(false); return std::move(error_); }

  /// The error re-wrapped for returning from a function with another T.
  Failure<E> failure() const& { return Failure<E>{error()}; }
  Failure<E> failure() && { return Failure<E>{std::move(*this).error()}; }

 private:
  void check(bool want_value) const {
    if (ok_ != want_value) std::abort();
  }
  void destroy() {
    if (ok_) {
      std::destroy_at(&value_);
    } else {
      std::destroy_at(&error_);
    }
  }
  union {
    T value_;
    E error_;
  };
  bool ok_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G>&& f) : err_(std::in_place, E(std::move(f.error))) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Failure<G>& f) : err_(std::in_place, E(f.error)) {}

  bool ok() const { return !err_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) std::abort();
  }

  E& error() & { check_error(); return *err_; }
  const E& error() const& { check_error(); return *err_; }
  E&& error() && { check_error(); return std::move(*err_); }
  Failure<E> failure() const& { return Failure<E>{error()}; }
  Failure<E> failure() && { return Failure<E>{std::move(*this).error()}; }

 private:
  void check_error() const {
    if (ok()) std::abort();
  }
  std::optional<E> err_;
};

}  // namespace dz
