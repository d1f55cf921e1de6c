#include "proxy/auth/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kap::auth {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc\n", "abc"},
      {" \t\r\n\v\fabc \t", "abc"},
      {"\xc2\xa0"
       "abc"
       "\xe3\x80\x80",
       "abc"},  // NBSP, ideographic space
      {"\xe2\x80\x83"
       "a b"
       "\xe2\x80\xa8",
       "a b"},  // em space, line separator
      {"\xc2\x85"
       "abc",
       "abc"},                                 // NEL
      {"abc\xe2\x80\x8b", "abc\xe2\x80\x8b"},  // zero-width space is not white space
      {"\xe3\x80", "\xe3\x80"},                // cut UTF-8 stays
      {"  ", ""},
      {"", ""},
      {"a\xff ", "a\xff"},
      // Malformed UTF-8 that a loose decoder would read as a blank is not white space:
      // overlong forms of space and line feed, and a lead byte no valid sequence starts with.
      {"\xc0\xa0tok\xc0\xa0", "\xc0\xa0tok\xc0\xa0"},
      {"tok\xc0\x8a", "tok\xc0\x8a"},
      {"\xe0\x80\x8atok", "\xe0\x80\x8atok"},
      {"tok\xf8\x80\x80\xa0", "tok\xf8\x80\x80\xa0"},
      {"\xc0\xa0", "\xc0\xa0"},
      {"\xed\xa0\x80 x ", "\xed\xa0\x80 x"},  // a surrogate stays; the real blanks go
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want);
}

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
TEST(Text, Base64urlDecodeIsStrict) {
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
