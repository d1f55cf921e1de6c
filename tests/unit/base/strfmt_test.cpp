/*
 * Pins the exact output of the text helpers used for messages and logs, mostly through tables of
 * input and expected text. quote() adds quotes and escapes what is not printable, logSafe()
 * escapes only what could disturb a log line, and logText() applies either form but cuts long
 * text. durationText() prints nanoseconds in a compact form with units.
 */
#include "common/base/strfmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace kap {
namespace {

using std::chrono::nanoseconds;

// Builds the long runs of identical escapes that the cut-off cases expect.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct TextCase {
  std::string in;
  std::string want;
};

TEST(Quote, Table) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"é 日本 😀 ſ K", R"("é 日本 😀 ſ K")"},  // printable Unicode is kept
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\u00a0", R"("\u00a0")"},              // no-break space is not printable
      {"\u00ad", R"("\u00ad")"},              // soft hyphen (format character)
      {"\u200b\u2028\u2029\u3000", R"("\u200b\u2028\u2029\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // Invalid UTF-8: every byte that does not start a well-formed sequence on its own.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82\xac\x80", R"("€\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// Unlike quote(), this leaves quotes, backslashes and the no-break space alone. Line and paragraph
// separators are still escaped, like the ASCII line breaks.
TEST(LogSafe, Table) {
  const TextCase cases[] = {
      {"", ""},
      {"/home/alice/public_html", "/home/alice/public_html"},
      {"quote \" and back\\slash stay", "quote \" and back\\slash stay"},
      {"é 😀 \u00a0", "é 😀 \u00a0"},
      {"line\nforged\tentry\r", "line\\nforged\\tentry\\r"},
      {std::string("nul\x00", 4), "nul\\x00"},
      {"\x1b[31m", "\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"c1\u0085", "c1\\u0085"},
      {"sep\u2028par\u2029", "sep\\u2028par\\u2029"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(logSafe(c.in), c.want);
  }
}

TEST(LogText, CutsAtTheLimitWithoutSplittingACharacterOrAnEscape) {
  const std::string a255(255, 'a'), a256(256, 'a');
  // The limit is 256 bytes of escaped output, but the mark reports the size of the original input.
  // For 255 letters and a line feed, the escaped form needs 257 bytes, so the escape is dropped
  // and the mark says 256, the raw size.
  const TextCase cases[] = {
      {"", ""},
      {"short\n", "short\\n"},  // escaped like logSafe
      {a256, a256},             // exactly at the limit: whole, no mark
      {a256 + "b", a256 + "…(257 bytes)"},
      // A two-byte character that would end at byte 257 is left out whole.
      {a255 + "é", a255 + "…(257 bytes)"},
      {std::string(254, 'a') + "é", std::string(254, 'a') + "é"},
      {std::string(254, 'a') + "😀", std::string(254, 'a') + "…(258 bytes)"},
      // The limit counts escaped bytes: "\n" takes two, "\x00" four, and neither is split.
      {a255 + "\n", a255 + "…(256 bytes)"},
      {std::string(254, 'a') + "\n", std::string(254, 'a') + "\\n"},
      {std::string(253, 'a') + std::string(1, '\0'), std::string(253, 'a') + "…(254 bytes)"},
      {std::string(252, 'a') + std::string(1, '\0'), std::string(252, 'a') + "\\x00"},
      {std::string(100, '\xff'), repeat("\\xff", 64) + "…(100 bytes)"},
  };
  for (const auto& c : cases) {
    // Traces only the start of the input to keep failure output short.
    SCOPED_TRACE(c.in.substr(0, 300));
    EXPECT_EQ(logText(c.in), c.want);
  }
}

TEST(LogText, QuotedFormKeepsItsQuotesAroundTheKeptPart) {
  const std::string a255(255, 'a'), a256(256, 'a');
  // The surrounding quotes do not count towards the limit, so 256 letters still fit whole. On a
  // cut, the closing quote comes before the mark, which shows that the mark is not part of the
  // text.
  const TextCase cases[] = {
      {std::string("path\0", 5), R"("path\x00")"},
      {a256, '"' + a256 + '"'},
      {a256 + "b", '"' + a256 + "\"…(257 bytes)"},
      {a255 + "\"", '"' + a255 + "\"…(256 bytes)"},  // \" takes two bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(logText(c.in, LogTextForm::Quoted), c.want);
  }
}

TEST(LogText, HugeTextStaysSmall) {
  const std::string big(5 << 20, '\0');  // every byte escapes to four
  const std::string out = logText(big);
  // 64 escapes of four bytes fill the 256 bytes exactly, and 5 << 20 is the 5242880 in the mark.
  EXPECT_EQ(out, repeat("\\x00", 64) + "…(5242880 bytes)");
}

TEST(DurationText, Table) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Below one second a single unit is used with a decimal fraction; from one minute on, larger
  // units are split off and zero units after them are kept. 123500000000 ns is 123.5 s, so two
  // minutes leave 3.5 s: "2m3.5s". INT64_MIN has no positive counterpart in 64 bits, so its row
  // catches a plain negation before formatting.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {1001, "1.001µs"},
      {1500000, "1.5ms"},
      {100000000, "100ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1000000001, "1.000000001s"},
      {59500000000, "59.5s"},
      {60000000000, "1m0s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
      {3661000000000, "1h1m1s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(nanoseconds(c.ns)), c.want);
  }
}

}  // namespace
}  // namespace kap
