// Error values: fixed errors compared by identity, and errors that wrap them.
//
//   const Error ErrPoolClosed = newError("connection pool is closed");
//   Error e = wrap(fmt::format("agent unreachable: {}", inner.text()), inner);  // inner reachable
//   Error f = wrapText(ErrAgentUnreachable, inner);  // "agent unreachable: <inner>", only outer reachable
//   if (is(e, ErrPoolClosed)) ...
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
// An error whose text is `text` (usually formed around inner.text()) and that keeps `inner` reachable.
inline Error wrap(std::string text, Error inner) { return Error::make(std::move(text), std::move(inner)); }
// "outer: inner" with only `outer` reachable.
Error wrapText(const Error& outer, const Error& inner);
// Walks the chain of reachable errors looking for `target`.
bool is(const Error& err, const Error& target);

template <typename T>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kap
