// Error values: fixed errors compared by identity, and errors that wrap them.
//
//   const Error ErrPoolClosed = newError("connection pool is closed");
//   Error e = wrap(fmt::format("agent unreachable: {}", inner.text()), inner);  // inner reachable
//   Error f = wrapText(ErrAgentUnreachable, inner);  // "agent unreachable: <inner>"; only the
//                                                     // outer error reachable
//   if (is(e, ErrPoolClosed)) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#if defined(__has_include)
#if __has_include(<expected>)
#include <expected>
#endif
#endif

namespace kap {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The full text; empty for the empty error.
  const std::string& text() const;
  // The wrapped error that stays reachable, or the empty error.
  Error unwrap() const;
  // Identity: true when both are the same error value (or both empty).
  bool same(const Error& other) const { return node_ == other.node_; }

  // A new error with its own identity.
  static Error make(std::string text, Error cause = {});

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A new error with a fixed text; keep fixed errors in constants and compare them with `is`.
inline Error newError(std::string text) { return Error::make(std::move(text)); }
// An error whose text is `text` (usually formed around inner.text()) and that keeps `inner`
// reachable.
inline Error wrap(std::string text, Error inner) {
  return Error::make(std::move(text), std::move(inner));
}
// "outer: inner" with only `outer` reachable.
Error wrapText(const Error& outer, const Error& inner);
// Walks the chain of reachable errors looking for `target`.
bool is(const Error& err, const Error& target);

// The failure side of a Result: `return fail(err);`.
struct Failure {
  Error error;
};
inline Failure fail(Error e) { return Failure{std::move(e)}; }

// A value or an error (the familiar expected-type API: has_value, *, ->, value, error,
// value_or). Our own so that every compiler we build with (fuzzers use clang) has it.
template <typename T>
class Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}
#ifdef __cpp_lib_expected
  Result(std::unexpected<Error> u) : v_(std::in_place_index<1>, std::move(u.error())) {}
#endif
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Failure>) Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  template <typename U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kap
