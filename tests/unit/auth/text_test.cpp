#include "proxy/auth/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kap::auth {
namespace {

TEST(Text, Base64urlRoundTrip) {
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
  EXPECT_EQ(base64urlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64urlEncode(R"({"alg":"HS256","typ":"JWT"})"),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
}

TEST(Text, Base64urlDecodeIsStrict) {
  for (const char* bad : {"YQ==", "YQ=", "a+b/", "YW\nJj", "YW Jj", "Y", "YWJjZ", "YR", "YWF"}) {
    EXPECT_FALSE(base64urlDecode(bad)) << bad;  // padding, std alphabet, breaks, length, bits
  }
  auto ok = base64urlDecode("YQ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a");
  EXPECT_EQ(base64urlDecode("YR").error().text(), "illegal base64 data at input byte 1");
}

}  // namespace
}  // namespace kap::auth
