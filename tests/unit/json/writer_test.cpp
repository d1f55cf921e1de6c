/*
 * Checks the text produced for JSON values, by two routes. write turns a finished value into text
 * with sorted keys and each key once, while a Writer is driven call by call and keeps the order of
 * the calls. Both escape strings and format numbers by the same rules, which appendString and
 * appendNumber show on their own. A Writer given a number that JSON cannot express still produces
 * valid text and sets a flag, so callers ask failed before using the result. The last test feeds
 * written text back to the reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/json/json.h"

namespace kap::json {
namespace {

// Keys are ordered by byte value: "B" (0x42), "_" (0x5f), then "a" (0x61), with "a" before the
// longer "ab". Array elements keep their places, but objects inside them are sorted too.
TEST(Writer, SortsObjectKeysAtEveryLevel) {
  auto v = parseFirst(
      R"({"result":"success","data":{"b":1,"a":2,"list":[{"z":0,"y":{"d":1,"c":2}}]},"B":0,"_":1,"ab":1,"a":1})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(
      write(*v),
      R"({"B":0,"_":1,"a":1,"ab":1,"data":{"a":2,"b":1,"list":[{"y":{"c":2,"d":1},"z":0}]},"result":"success"})");
}

// The last value wins whatever its type: the earlier object under "k" disappears whole and is not
// merged. The rule holds inside nested objects as well.
TEST(Writer, RepeatedKeyWrittenOnceWithLastValue) {
  auto v = parseFirst(R"({"k":1,"a":0,"k":{"x":1,"x":2},"k":3,"z":[],"a":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v), R"({"a":null,"k":3,"z":[]})");
  auto w = parseFirst(R"({"k":{"x":1,"x":2}})");
  EXPECT_EQ(write(*w), R"({"k":{"x":2}})");
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // '<', '>' and '&' are escaped although JSON allows them as they are, and so are U+2028 and
  // U+2029; a slash and DEL are not. The string with a NUL is given its length, 3, because a plain
  // literal would end at the first byte.
  const Case cases[] = {
      {"plain text/ok", R"("plain text/ok")"},
      {"a<b", R"("a\u003cb")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é😀", "\"é😀\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Writer, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain notation runs from 0.000001 up to just below 1e21, and outside that range an exponent is
  // used. The digits are the shortest that read back to the same double, padded with zeros:
  // 123456789012345678 is written as ...680. The literal 9007199254740993.0 is already ...992 once
  // it is a double.
  const Case cases[] = {
      {0, "0"},
      {5, "5"},
      {-5, "-5"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.25e-10, "1.25e-10"},
      {1e20, "100000000000000000000"},
      // Either side of 10^15, where whole numbers stop taking the integer path.
      {999999999999999.0, "999999999999999"},
      {-999999999999999.0, "-999999999999999"},
      {1e15, "1000000000000000"},
      {1e15 + 2, "1000000000000002"},
      {-123456789.0, "-123456789"},
      {999999999999999.5, "999999999999999.5"},
      {123456789.125, "123456789.125"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(appendNumber(out, c.in));
    EXPECT_EQ(out, c.want);
    // Whatever is written reads back to the very same double.
    auto back = parseFirst(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->asDouble(), c.in);
    EXPECT_EQ(std::signbit(back->asDouble()), std::signbit(c.in));
  }
}

// ECMAScript's number-to-string drops the sign of zero; the reader keeps it, so a -0 that was
// read must still come out as 0 on every path that writes numbers.
TEST(Writer, NegativeZeroIsWrittenAsZero) {
  for (std::string_view text : {"-0", "-0.0", "-0e5", "-0.000e-3"}) {
    SCOPED_TRACE(text);
    auto v = parseFirst(text);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    ASSERT_TRUE(std::signbit(v->asDouble())) << "the reader keeps the sign";
    // The text already in out must survive, since appendNumber adds to the string and does not
    // replace it.
    std::string out = "x";
    ASSERT_TRUE(appendNumber(out, v->asDouble()));
    EXPECT_EQ(out, "x0");
    EXPECT_EQ(write(*v), "0");
  }
  auto doc = parseFirst(R"({"b":[-0,{"c":-0.0}],"a":-0,"d":0})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(write(*doc), R"({"a":0,"b":[0,{"c":0}],"d":0})");

  // Zero goes through three routes here: written directly, as a single value, and deep inside a
  // document.
  Writer w;
  w.beginArray();
  w.number(-0.0);
  w.value(Value(-0.0));
  w.value(*doc);
  w.endArray();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.str(), R"([0,0,{"a":0,"b":[0,{"c":0}],"d":0}])");
}

TEST(Writer, NonFiniteNumbersMarkTheWriterFailed) {
  for (double d :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    std::string out = "x";
    EXPECT_FALSE(appendNumber(out, d));
    // A refused number leaves the string as it was, so no half-written text stays behind.
    EXPECT_EQ(out, "x");

    Writer w;
    w.beginArray();
    w.number(1);
    w.number(d);
    w.endArray();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.str(), "[1,null]");  // still well-formed, but flagged

    Writer wv;
    // The bad number sits in an array inside an object, so the flag has to be raised from any
    // depth of a written value.
    wv.value(Value(Object{{"n", Value(Array{Value(d)})}}));
    EXPECT_TRUE(wv.failed());
  }
  Writer fine;
  fine.number(2.5);
  EXPECT_FALSE(fine.failed());
}

// Members opened by hand stay in call order, "status" before "data" before "n", but the parsed
// reply handed to value comes out sorted. Commas and colons are placed by the Writer, also after
// an empty object or array.
TEST(Writer, RecordsKeepTheCallersOrder) {
  auto reply = parseFirst(R"({"b":1,"a":"<x>"})");
  ASSERT_TRUE(reply.has_value());
  Writer w;
  w.beginObject();
  w.key("status");
  w.string("success");
  w.key("data");
  w.beginObject();
  w.key("token");
  w.string("t");
  w.key("reply");
  w.value(*reply);
  w.key("list");
  w.beginArray();
  w.integer(-3);
  w.unsignedInteger(UINT64_MAX);
  w.boolean(false);
  w.null();
  // raw inserts text as it stands, so the caller must pass one complete JSON value.
  w.raw(R"({"r":1})");
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.endObject();
  w.key("n");
  w.number(0.5);
  w.endObject();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.take(),
            R"({"status":"success","data":{"token":"t","reply":{"a":"\u003cx\u003e","b":1},)"
            R"("list":[-3,18446744073709551615,false,null,{"r":1},{},[]]},"n":0.5})");
}

TEST(Writer, TopLevelScalarsAndKeysEscaped) {
  EXPECT_EQ(write(Value()), "null");
  EXPECT_EQ(write(Value("a&b")), R"("a\u0026b")");
  EXPECT_EQ(write(Value(Object{{"<k>", Value(1.0)}})), R"({"\u003ck\u003e":1})");
  // Keys with and without escapes after the first member, and the empty key.
  EXPECT_EQ(write(Value(Object{{"a", Value(1.0)}, {"<k>", Value(2.0)}, {"", Value(3.0)}})),
            R"({"":3,"\u003ck\u003e":2,"a":1})");
  // Unlike the sorted output above, where the empty key comes first, this Writer leaves it last,
  // where it was added.
  Writer keys;
  keys.beginObject();
  keys.key("x");
  keys.number(1);
  keys.key("\"q");
  keys.number(2);
  keys.key("");
  keys.string("");
  keys.endObject();
  EXPECT_EQ(keys.str(), R"({"x":1,"\"q":2,"":""})");
  Writer w;
  // The smallest 64-bit integer has no positive counterpart, so code that negates first and then
  // writes digits would overflow.
  w.integer(INT64_MIN);
  EXPECT_EQ(w.str(), "-9223372036854775808");
}

// Reading what was written gives back the same value: same text when written again, same
// strings byte for byte once they are valid UTF-8.
TEST(RoundTrip, WrittenTextReadsBackToTheSameValue) {
  // The documents hold things that writing changes: -0 becomes 0, "dup" is kept once and bad bytes
  // become U+FFFD. So the first output is compared with the second, not with the original text.
  const std::string docs[] = {
      R"({"result":"success","data":{"items":[{"id":1,"path":"/home/a/x<y>.php","size":1.5e3}],"total":-0,"z":null}})",
      R"([[],{},[[[]]],"",0,-0.0,1e-7,1e21,123456789012345678,true,false,null])",
      R"({"s":"\u0000\u001f\"\\\/\b\f\n\r\t\u2028\u2029\ud83d\ude00 é &<>","dup":1,"dup":2})",
      "{\"bad\":\"\xff\xfe\xed\xa0\x80\",\"ok\":\"\xe6\x97\xa5\"}",
      R"({"nested":{"b":{"d":[1,2,{"f":0.000001,"e":-1.25e-300}],"c":"x"},"a":[]}})",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    auto first = parseFirst(doc);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    const std::string once = write(*first);
    auto second = parseFirst(once);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(write(*second), once);
  }
  auto s = parseFirst(R"("\u0000\u001f\"\\\/\b\f\n\r\t\u2028\u2029\ud83d\ude00 é &<>")");
  ASSERT_TRUE(s.has_value());
  auto back = parseFirst(write(*s));
  ASSERT_TRUE(back.has_value());
  // Comparing the decoded strings catches an escape that is wrong in the same way on each pass,
  // which equal texts would hide.
  EXPECT_EQ(back->asString(), s->asString());
}

}  // namespace
}  // namespace kap::json
