/*
 * Errors are handles to shared immutable nodes, so a copy keeps its identity and `is` can compare
 * node pointers along the cause chain.
 */
#include "common/base/errors.h"

namespace kap {

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::unwrap() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::make(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_)}));
}

Error wrapText(const Error& outer, const Error& inner) {
  return Error::make(outer.text() + ": " + inner.text(), outer);
}

bool is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.unwrap()) {
    if (e.same(target)) return true;
  }
  // An empty `err` skips the loop, so empty matches empty here.
  return !err && !target;
}

}  // namespace kap
