/*
 * Checks that errors are compared by identity and never by text, and how that identity survives
 * wrapping. wrap() takes a finished message and keeps the inner error findable with is(), while
 * wrapText() joins both texts itself and keeps only the outer error findable. Result carries
 * either a value or such an error, built with fail().
 */
#include "common/base/errors.h"

#include <gtest/gtest.h>

namespace kap {
namespace {

const Error ErrFixed = newError("fixed failure");
const Error ErrOther = newError("fixed failure");  // same text, another identity

TEST(Errors, EmptyErrorMeansNoFailure) {
  Error e;
  EXPECT_TRUE(e.ok());
  // An Error converts to true when it holds a failure, the reverse of ok().
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(e.unwrap().ok());
  EXPECT_TRUE(is(e, Error{}));
  EXPECT_FALSE(is(e, ErrFixed));
  EXPECT_FALSE(is(ErrFixed, Error{}));
}

TEST(Errors, IdentityNotText) {
  EXPECT_TRUE(is(ErrFixed, ErrFixed));
  EXPECT_FALSE(is(ErrFixed, ErrOther));
  Error copy = ErrFixed;
  EXPECT_TRUE(copy.same(ErrFixed));
  // Each newError call makes a new identity, even for equal text.
  EXPECT_FALSE(newError("x").same(newError("x")));
}

TEST(Errors, WrapKeepsInnerReachable) {
  const Error inner = newError("connection refused");
  const Error mid = wrap("failed to connect to unix socket /run/a.sock: " + inner.text(), inner);
  const Error outer = wrap("agent down: " + mid.text(), mid);
  EXPECT_EQ(outer.text(),
            "agent down: failed to connect to unix socket /run/a.sock: connection refused");
  EXPECT_TRUE(is(outer, mid));
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(outer, ErrFixed));
  EXPECT_TRUE(outer.unwrap().same(mid));
}

TEST(Errors, WrapTextKeepsOnlyOuterReachable) {
  const Error inner = newError("broken pipe");
  const Error e = wrapText(ErrFixed, inner);
  EXPECT_EQ(e.text(), "fixed failure: broken pipe");
  EXPECT_TRUE(is(e, ErrFixed));
  EXPECT_FALSE(is(e, inner));

  // Wrapping once more the same way keeps the first fixed error reachable through the chain.
  const Error outer = newError("agent is unreachable");
  const Error twice = wrapText(outer, e);
  EXPECT_EQ(twice.text(), "agent is unreachable: fixed failure: broken pipe");
  EXPECT_TRUE(is(twice, outer));
  // e matched ErrFixed, but wrapText took only e's text, so the words survive here and the
  // identity does not.
  EXPECT_FALSE(is(twice, ErrFixed));
}

TEST(Errors, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail(ErrFixed);
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_TRUE(is(half(3).error(), ErrFixed));
}

}  // namespace
}  // namespace kap
