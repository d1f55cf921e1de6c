/*
 * Feeds JSON text to the reader and checks the value, the error text or the number of bytes used.
 * parseFirst stops after one value and leaves the rest alone, while parseWhole also refuses
 * anything but blanks behind it. Both give back a result holding either a value or an error, so
 * the tests assert which one it is before using it. Where whole documents are compared, the value
 * goes through write, so those expected texts follow the writer's rules too: sorted keys, and a
 * repeated key written once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json/json.h"

namespace kap::json {
namespace {

// Parses and writes back, so one expected text checks the whole decoded value.
std::string roundTrip(std::string_view in, size_t* consumed = nullptr) {
  // A null consumed means the caller does not want the byte count. A refused input comes back as
  // "ERROR: " plus the reason, so a table comparison fails with that reason instead of reading a
  // value that is not there.
  auto v = parseFirst(in, consumed);
  if (!v) return "ERROR: " + v.error().text();
  return write(*v);
}

// The count covers blanks before the value but none after it, so a caller can continue right
// behind the value. Text that follows is not looked at, even when it could never be JSON.
TEST(Reader, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string want;
    size_t consumed;
  };
  // In the last row three blanks and the two braces give 5, and the closing blank and newline are
  // left. "01" reads as 0 with one byte used, because a leading zero ends the number there.
  const Case cases[] = {
      {"12", "12", 2},
      {"12 x", "12", 2},
      {"12x", "12", 2},
      {"-0.5e1}", "-5", 6},
      {"01", "0", 1},
      {" true false", "true", 5},
      {"null,", "null", 4},
      {"\"s\"trailing", "\"s\"", 3},
      {"{\"a\":1} not json at all {", "{\"a\":1}", 7},
      {"[1] [2]", "[1]", 3},
      {"\n\t {} \n", "{}", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    size_t consumed = 0;
    EXPECT_EQ(roundTrip(c.in, &consumed), c.want);
    EXPECT_EQ(consumed, c.consumed);
  }
}

// Failures come in two kinds: text that stops too early reports the end of input, and a byte that
// cannot stand where it is gets named. An input such as "1e+" has to land in the first kind, "1ex"
// in the second.
TEST(Reader, RejectsBadInput) {
  const std::string endOfInput = "unexpected end of JSON input";
  struct Case {
    std::string in;
    std::string errorPart;  // a piece the error text must contain
  };
  // Offsets count from 0, so the bracket in "[1,]" is at 3. The single quote and control
  // characters are reported as hex bytes, not as characters. The last row is just past the largest
  // double; the Numbers test accepts the neighbouring text ending in 157e308.
  const Case cases[] = {
      {"", endOfInput},
      {" \t\r\n", endOfInput},
      {"{", endOfInput},
      {"[1,", endOfInput},
      {"{\"a\"", endOfInput},
      {"{\"a\":", endOfInput},
      {"\"abc", endOfInput},
      {"\"abc\\", endOfInput},
      {"tru", endOfInput},
      {"-", endOfInput},
      {"1.", endOfInput},
      {"1e", endOfInput},
      {"1e+", endOfInput},
      {"x", "invalid character 'x' at offset 0"},
      {"}", "invalid character '}'"},
      {"+1", "invalid character '+'"},
      {".5", "invalid character '.'"},
      {"-x", "invalid character 'x'"},
      {"1.x", "decimal point"},
      {"1ex", "exponent"},
      {"trux", "invalid character 'x'"},
      {"[1,]", "invalid character ']' at offset 3"},
      {"[1 2]", "invalid character '2'"},
      {"{\"a\":1,}", "invalid character '}'"},
      {"{\"a\" 1}", "invalid character '1'"},
      {"{'a':1}", "byte 0x27"},
      {"{1:2}", "invalid character '1'"},
      {"{\"a\":1]", "invalid character ']'"},
      {"\"a\x01\"", "byte 0x01"},
      {"\"tab\there\"", "byte 0x09"},
      {"\"\\x\"", "invalid character 'x'"},
      {"\"\\u12g4\"", "invalid character 'g'"},
      {"[1e400]", "1e400 is outside the range of a double"},
      {"-1e400", "outside the range"},
      {"1.7976931348623159e308", "outside the range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseFirst(c.in);
    // The streamed part is evaluated only when the assertion fails, which is when v holds a value,
    // so dereferencing it here is valid.
    ASSERT_FALSE(v.has_value()) << write(*v);
    EXPECT_NE(v.error().text().find(c.errorPart), std::string::npos) << v.error().text();
  }
}

// Blanks on both sides are accepted, but a second value or a stray character is not. The vertical
// tab is refused because JSON blanks are just space, tab, line feed and carriage return.
TEST(Reader, WholeTextIsOneValueAndBlanks) {
  for (std::string_view ok : {"{}", " {\"a\":1} \t\r\n", "null", "12"}) {
    EXPECT_TRUE(parseWhole(ok).has_value()) << ok;
  }
  struct Case {
    std::string_view text, want;
  };
  const Case refused[] = {
      {"{} x", R"(invalid character "x" after top-level value)"},
      {"1 2", R"(invalid character "2" after top-level value)"},
      {"{}\v", R"(invalid character "\v" after top-level value)"},  // not a JSON blank
  };
  for (const auto& c : refused) {
    auto v = parseWhole(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().text(), c.want);
    // The error's identity is checked besides its text, so callers can tell trailing text from a
    // malformed value without comparing messages.
    EXPECT_TRUE(is(v.error(), ErrAfterTopLevelValue));
  }
  auto bad = parseWhole("{");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(is(bad.error(), ErrAfterTopLevelValue)) << "a malformed value is its own error";
}

// The limit counts open containers, arrays and objects alike, and a scalar inside adds nothing.
// Thus kMaxDepth arrays around 1 pass, kMaxDepth - 1 arrays around {} sit exactly on the limit,
// and kMaxDepth arrays around {} are one too deep.
TEST(Reader, NestingLimit) {
  // nested(2, '{', "1", '}') gives {"k":{"k":1}}: objects need a key before each inner value,
  // arrays do not.
  auto nested = [](int depth, char open, std::string_view inner, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) {
      s += open;
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    s.append(static_cast<size_t>(depth), close);
    return s;
  };
  EXPECT_TRUE(parseFirst(nested(kMaxDepth, '[', "1", ']')).has_value());
  EXPECT_TRUE(parseFirst(nested(kMaxDepth, '{', "1", '}')).has_value());
  EXPECT_TRUE(parseFirst(nested(kMaxDepth - 1, '[', "{}", ']')).has_value());
  for (const auto& deep :
       {nested(kMaxDepth + 1, '[', "1", ']'), nested(kMaxDepth + 1, '{', "1", '}'),
        nested(kMaxDepth, '[', "{}", ']'),
        // Far beyond the limit and unterminated: refused without exhausting the stack.
        std::string(1000000, '[')}) {
    // The unterminated row must report the depth and not the end of input, so the limit has to be
    // applied while containers are being opened. The expected text spells out 1000 instead of
    // using kMaxDepth.
    auto v = parseFirst(deep);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().text().find("deeper than 1000"), std::string::npos) << v.error().text();
  }
}

// A number carries a double and, for some spellings, an exact unsigned integer. The exact part is
// there only for plain digits that fit 64 bits: a sign, a point or an exponent leaves it empty,
// even where the value is whole, as in 1.0 or 1e2.
TEST(Reader, Numbers) {
  constexpr auto none = std::nullopt;
  struct Case {
    std::string in;
    double value;
    bool negativeSign;
    std::optional<uint64_t> exact;
  };
  // 9007199254740993 is 2^53 + 1, which no double can hold: the double becomes ...992 while the
  // exact part keeps ...993. 2^64 - 1 still has an exact part and 2^64 does not. A zero with a
  // huge exponent stays zero and is not out of range.
  const Case cases[] = {
      {"0", 0, false, 0},
      {"-0", 0, true, none},
      {"-0.0", 0, true, none},
      {"7", 7, false, 7},
      {"-7", -7, true, none},
      {"1.0", 1, false, none},
      {"1e2", 100, false, none},
      {"1E+2", 100, false, none},
      {"0.1", 0.1, false, none},
      {"18446744073709551615", 18446744073709551615.0, false, UINT64_MAX},
      {"18446744073709551616", 18446744073709551616.0, false, none},
      {"123456789012345678", 123456789012345680.0, false, 123456789012345678ULL},
      {"9007199254740993", 9007199254740992.0, false, 9007199254740993ULL},
      {"5e-324", std::numeric_limits<double>::denorm_min(), false, none},
      {"1e-400", 0, false, none},  // too small for a double: zero, as the text rounds
      {"-1e-400", 0, true, none},
      {"0.0000e99999999999", 0, false, none},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    ASSERT_TRUE(v->isNumber());
    EXPECT_EQ(v->asDouble(), c.value);
    // 0.0 and -0.0 compare equal, so the value check above cannot see a lost sign.
    EXPECT_EQ(std::signbit(v->asDouble()), c.negativeSign);
    EXPECT_EQ(v->asNumber().exactUnsigned, c.exact);
  }
}

TEST(Reader, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A high surrogate with no partner becomes U+FFFD and what follows is decoded afresh, so a full
  // pair right after it survives. The literal with \xff is split because C++ would otherwise take
  // the b as another hex digit. The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids,
  // so each of the three is replaced.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800x")", "\uFFFDx"},             // high surrogate without partner
      {R"("\udc00")", "\uFFFD"},               // low surrogate alone
      {R"("\ud800\u0041")", "\uFFFDA"},        // partner is not a low surrogate
      {R"("\ud800\ud83d\ude00")", "\uFFFD😀"},  // lone high, then a full pair
      {"\"é日😀\x7f\"", "é日😀\x7f"},            // valid UTF-8 and DEL kept
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},  // invalid bytes become U+FFFD, one per byte
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    ASSERT_TRUE(v->isString());
    EXPECT_EQ(v->asString(), c.want);
  }
}

// Plain text is scanned several bytes at a time: every byte that ends a plain run must be seen
// in every position, and the bytes beside them in the code table must not be taken for them.
TEST(Reader, StringsSeeEverySpecialByteInEveryPosition) {
  struct Case {
    std::string inside;  // placed between plain letters
    std::string want;    // its decoded text; empty: the string ends there; "ERROR": refused
  };
  // The ordinary characters are neighbours of the special ones: space (0x20) follows 0x1f, '!' and
  // '#' surround the quote (0x22), and '[' and ']' surround the backslash (0x5c). A range test
  // that is off by one would show up here.
  const Case cases[] = {
      {"\"", ""},
      {"\\n", "\n"},
      {"\\\\", "\\"},
      {"\x1f", "ERROR"},
      {std::string(1, '\0'), "ERROR"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", "\uFFFD"},
      {" ", " "},
      {"!", "!"},
      {"#", "#"},
      {"[", "["},
      {"]", "]"},
      {"\x7f", "\x7f"},
      {"~", "~"},
  };
  for (const Case& c : cases) {
    // There are 19 letters in each input, split differently each time, so the byte under test
    // moves from position 1 to 18 while the rest of the text keeps its length.
    for (size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'a'), tail(19 - before, 'b');
      const std::string in = "\"" + head + c.inside + tail + "\"";
      // The input can hold a NUL or a control character, so the trace shows it in printable form.
      SCOPED_TRACE(testing::PrintToString(in));
      auto v = parseFirst(in);
      if (c.want == "ERROR") {
        ASSERT_FALSE(v.has_value());
        // The opening quote is at offset 0, so with 3 letters in front the bad byte is at offset
        // 4.
        EXPECT_EQ(v.error().text(), "invalid character byte 0x" +
                                        std::string(c.inside[0] == 0 ? "00" : "1f") +
                                        " at offset " + std::to_string(before + 1) +
                                        " in a string (control characters must be escaped)");
        continue;
      }
      ASSERT_TRUE(v.has_value()) << v.error().text();
      // An inner quote closes the string early. parseFirst then leaves the tail unread, so the
      // value is just the letters in front and the call still succeeds.
      EXPECT_EQ(v->asString(), c.want.empty() ? head : head + c.want + tail);
    }
  }
}

// The reader keeps repeated members as they came; choosing between them is left to find and write.
// Here "b" is stored at 0 and 2, and find returns the later one. "B" is a different key.
TEST(Reader, ObjectKeepsRepeatedKeysInOrder) {
  auto v = parseFirst(R"({"b":1,"a":{"x":1},"b":2,"B":3})");
  ASSERT_TRUE(v.has_value());
  const Object& o = v->asObject();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  EXPECT_EQ(o[3].first, "B");
  ASSERT_NE(find(o, "b"), nullptr);
  EXPECT_EQ(find(o, "b")->asDouble(), 2);  // exact key, last occurrence
  EXPECT_EQ(find(o, "B")->asDouble(), 3);
  EXPECT_EQ(find(o, "c"), nullptr);
}

// Members and elements land in the container they belong to, however containers nest, close
// and follow one another.
TEST(Reader, NestedContainersKeepTheirOwnMembers) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Rows are compared through write, so the keys stand in sorted order already and the blanks in
  // the last row vanish. In the second row the repeated "k" collapses to its last value, while the
  // "k" of the next object is untouched.
  const Case cases[] = {
      {R"({"a":{"b":[1,{"c":2},[]],"d":{}},"e":[[[]],{"f":[3]}],"g":4})",
       R"({"a":{"b":[1,{"c":2},[]],"d":{}},"e":[[[]],{"f":[3]}],"g":4})"},
      {R"([{"k":1,"k":2},{"k":3},[{"x":[{"y":{}}]}],5])",
       R"([{"k":2},{"k":3},[{"x":[{"y":{}}]}],5])"},
      {R"({"z":[{"z":[{"z":0}]}],"z2":"s"})", R"({"z":[{"z":[{"z":0}]}],"z2":"s"})"},
      {R"([[],[],{}, {} ,[1,[2,[3]]]])", R"([[],[],{},{},[1,[2,[3]]]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roundTrip(c.in), c.want);
  }
}

// A read that fails half-way, or one of a large document, leaves nothing behind for the next
// read on the same thread.
TEST(Reader, EachReadStartsClean) {
  // Each input fails with several containers still open: two at a dangling comma or bracket, the
  // third on a bad character three objects deep. Anything left over would surface in the small
  // documents read next.
  const std::string broken[] = {R"({"a":[1,{"b":2,)", R"([{"a":1},{"b":[)",
                                R"({"a":{"b":{"c":x}}})"};
  for (const auto& in : broken) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseFirst(in).has_value());
    EXPECT_EQ(roundTrip(R"({"k":[1,2]})"), R"({"k":[1,2]})");
    EXPECT_EQ(roundTrip("[true]"), "[true]");
  }
  std::string big = "[";
  // Only the first element goes without a leading comma, giving [{"i":0},{"i":1}, and so on.
  for (int i = 0; i < 5000; ++i) big += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
  big += "]";
  auto v = parseFirst(big);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->asArray().size(), 5000u);
  EXPECT_EQ(find(v->asArray()[4999].asObject(), "i")->asDouble(), 4999);
  EXPECT_EQ(roundTrip(R"({"after":{}})"), R"({"after":{}})");
}

// The words matter beyond this test: RecordReader errors use them too, as in "cannot decode number
// into field".
TEST(Reader, KindWords) {
  auto v = parseFirst(R"([null,true,1,"s",[],{}])");
  ASSERT_TRUE(v.has_value());
  std::string kinds;
  for (const Value& e : v->asArray()) kinds += std::string(e.kind()) + " ";
  EXPECT_EQ(kinds, "null bool number string array object ");
}

// Setting a key removes its occurrences and puts the new member at the end, so user, path, user
// becomes path, user. A key that was absent is simply added.
TEST(ObjectHelpers, SetReplacesEveryOccurrence) {
  Object o{{"user", Value("a")}, {"path", Value("/p")}, {"user", Value("b")}};
  set(o, "user", Value("alice"));
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "path");
  EXPECT_EQ(o[1].first, "user");
  EXPECT_EQ(find(o, "user")->asString(), "alice");
  set(o, "site_search", Value("/home"));
  // write sorts keys, so this checks the content; the stored order was checked by index above.
  EXPECT_EQ(write(Value(o)), R"({"path":"/p","site_search":"/home","user":"alice"})");
}

}  // namespace
}  // namespace kap::json
