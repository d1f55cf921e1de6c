// The service's own rounding-mode accessors (linked into this test in place of the maths
// library's): each mode reads back, reaches SSE arithmetic, and bad modes are refused.
#include <gtest/gtest.h>

#include <cfenv>
#include <charconv>
#include <string>

namespace {

double divide(double a, double b) {
  volatile double x = a, y = b;  // computed at run time, in the current mode
  return x / y;
}

TEST(FenvRound, ModesReadBackAndReachArithmetic) {
  ASSERT_EQ(fegetround(), FE_TONEAREST);
  const double down = [] {
    EXPECT_EQ(fesetround(FE_DOWNWARD), 0);
    return divide(1, 3);
  }();
  const double up = [] {
    EXPECT_EQ(fesetround(FE_UPWARD), 0);
    return divide(1, 3);
  }();
  EXPECT_LT(down, up);
  for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    EXPECT_EQ(fesetround(mode), 0) << mode;
    EXPECT_EQ(fegetround(), mode) << mode;
    const double q = divide(1, 3);
    EXPECT_EQ(q, mode == FE_UPWARD ? up : down) << mode;
  }
  EXPECT_NE(fesetround(0x1234), 0);
  EXPECT_NE(fesetround(-1), 0);
  EXPECT_EQ(fegetround(), FE_TONEAREST);
}

TEST(FenvRound, ConversionsRoundTripInTheDefaultMode) {
  // The runtime's conversions ask for the mode through these accessors; in the default mode
  // (the only one the service runs in) they must take their exact path.
  ASSERT_EQ(fesetround(FE_UPWARD), 0);
  ASSERT_EQ(fesetround(FE_TONEAREST), 0);
  for (double v : {0.1, 1765800000.123, 1e21, 5e-324, 1.7976931348623157e308}) {
    char buf[64];
    auto w = std::to_chars(buf, buf + sizeof buf, v);
    ASSERT_EQ(w.ec, std::errc());
    double back = 0;
    auto r = std::from_chars(buf, w.ptr, back);
    ASSERT_EQ(r.ec, std::errc()) << std::string(buf, w.ptr);
    EXPECT_EQ(back, v) << std::string(buf, w.ptr);
  }
}

}  // namespace
