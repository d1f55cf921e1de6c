#include "proxy/auth/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace kap::auth {
namespace {

TEST(Base64url, RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= 7; ++n) {
    std::string in = all.substr(250 - n, n);
    std::string enc = base64urlEncode(in);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    auto dec = base64urlDecode(enc);
    ASSERT_TRUE(dec) << dec.error().text();
    EXPECT_EQ(*dec, in);
  }
  // Every byte value, in each position of a three-byte group.
  for (size_t shift = 0; shift < 3; ++shift) {
    const std::string in = all.substr(0, shift) + all;
    auto dec = base64urlDecode(base64urlEncode(in));
    ASSERT_TRUE(dec) << dec.error().text();
    EXPECT_EQ(*dec, in);
  }
  EXPECT_EQ(base64urlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64urlEncode(R"({"alg":"HS256","typ":"JWT"})"),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
}

// The offset in the error is the first byte outside the alphabet wherever it is; then a length
// no encoding has; then leftover bits of the last group.
TEST(Base64url, DecodeIsStrict) {
  const std::pair<const char*, size_t> cases[] = {
      {"YQ==", 2},    // padding
      {"YQ=", 2},     //
      {"a+b/", 1},    // the standard alphabet
      {"YW\nJj", 2},  // line break
      {"YW Jj", 2},   //
      {"Y", 0},       // length
      {"YWJjZ", 4},   //
      {"+WJjZ", 0},   // an illegal byte beats the length
      {"YR", 1},      // leftover bits after one byte
      {"YWJjYR", 5},  //
      {"YWF", 2},     // leftover bits after two bytes
      {"YWJj*R", 4},  // an illegal byte beats leftover bits
      {"YWJjY\xff", 5},
  };
  for (const auto& [bad, at] : cases) {
    auto r = base64urlDecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(at)) << bad;
  }
  auto ok = base64urlDecode("YQ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a");
  EXPECT_EQ(*base64urlDecode(""), "");
}

}  // namespace
}  // namespace kap::auth
