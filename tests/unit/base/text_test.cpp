#include "common/base/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kap {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpace) {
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
      {"\xe2\x80\x8a x \xe1\x9a\x80", "x"},   // U+200A, U+1680
      {"\xa0x\xa0", "\xa0x\xa0"},             // a lone continuation byte is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want);
}

TEST(TrimASCIISpace, RemovesOnlyTheCLocaleBlanks) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n\v\f60 \t\r\n\v\f", "60"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is not ASCII white space
      {"\x1fx\x7f", "\x1fx\x7f"},                  // other controls stay
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimASCIISpace(in), want) << in;
}

TEST(CaseFolding, OnlyASCIILettersFold) {
  EXPECT_TRUE(equalFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(equalFoldASCII("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(equalFoldASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(equalFoldASCII("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
  EXPECT_EQ(lowerASCII("GeT /A\xC3\x89"), "get /a\xC3\x89");
}

TEST(AllDigits, OnlyNonEmptyRunsOfASCIIDigits) {
  // '/' and ':' are the bytes just below and above '0'..'9'; U+0661 is a digit, but not ASCII.
  const std::pair<std::string, bool> cases[] = {
      {"0", true},    {"0123456789", true}, {"", false},   {"+1", false},
      {"-1", false},  {" 1", false},        {"1 ", false}, {"12a", false},
      {"1.5", false}, {"/", false},         {":", false},  {"\xd9\xa1", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(allDigitsASCII(in), want) << in;
}

TEST(ErrnoText, EachStyleAsChosen) {
  EXPECT_EQ(errnoText(ENOENT, ErrnoStyle::System), "No such file or directory");
  EXPECT_EQ(errnoText(ENOENT, ErrnoStyle::Lower), "no such file or directory");
  EXPECT_EQ(errnoText(ENOENT, ErrnoStyle::LowerAlways), "no such file or directory");
  // A reason that opens with an acronym keeps it in the Lower style only.
  EXPECT_EQ(errnoText(EDOTDOT, ErrnoStyle::System), "RFS specific error");
  EXPECT_EQ(errnoText(EDOTDOT, ErrnoStyle::Lower), "RFS specific error");
  EXPECT_EQ(errnoText(EDOTDOT, ErrnoStyle::LowerAlways), "rFS specific error");
}

}  // namespace
}  // namespace kap
