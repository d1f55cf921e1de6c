/*
 * Checks how a parsed JSON value is decoded into C++ fields by RecordReader, and the key
 * comparison behind it. A reader is built on a parsed value, field is called once per wanted key
 * with the variable to fill, and ok and error are looked at after the last call. Variables are set
 * before decoding, because much of what is checked is whether a missing or null member leaves them
 * alone. Text, number, list and object fields differ on this point, and the tables pin down each
 * rule.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.h"

namespace kap::json {
namespace {

// Target of decodeToken. The JSON keys are spelled out there, so the member names here have no
// effect on matching.
struct TokenRequest {
  std::string Username;
  std::string SitePath;
};

// rec is both the starting state and the result: members that are absent or null keep what the
// caller passed in. Parsing uses parseFirst, so text behind the first value is ignored.
Result<TokenRequest> decodeToken(std::string_view body, TokenRequest rec = {}) {
  auto v = parseFirst(body);
  if (!v) return fail(v.error());
  RecordReader r(*v);
  r.field("username", rec.Username);
  r.field("site_path", rec.SitePath);
  // The field calls are not checked one by one; the reader remembers a failure, so one test after
  // the last call is enough. On failure the partly filled record is dropped and just the error is
  // returned.
  if (!r.ok()) return fail(r.error());
  return rec;
}

// Comparison ignores case for ASCII letters and also accepts the two non-ASCII characters that
// fold to one, long s and the Kelvin sign. Other characters have to match exactly.
TEST(EqualFold, Table) {
  struct Case {
    std::string candidate;
    std::string key;
    bool want;
  };
  // Equal strings may differ in length: long s takes two bytes in UTF-8, so the candidate for
  // "user" has five bytes, and a size check up front would break that row. '[' (0x5b) and '{'
  // (0x7b) differ by the same bit as upper and lower case letters, so folding by that bit alone
  // would wrongly join them. 0xC5 is the first byte of long s without its second.
  const Case cases[] = {
      {"user", "user", true},
      {"USER", "user", true},
      {"uSeR", "user", true},
      {"Site_Search", "site_search", true},
      {"u\u017Fer", "user", true},  // long s folds to s
      {"\u017F\u017Fh", "SSH", true},
      {"\u212Aaid", "kaid", true},  // Kelvin sign folds to k
      {"\u212AAID", "KAID", true},
      {"", "", true},
      {"use", "user", false},
      {"users", "user", false},
      {"u\u017Fer", "uter", false},  // long s matches only s
      {"\u212Aaid", "haid", false},
      {"us\u00e9r", "user", false},  // other non-ASCII never matches a letter
      {"\u0130d", "id", false},      // dotted capital I is not i
      {"\u00dfite_path", "site_path", false},
      {"site-path", "site_path", false},  // non-letters must be equal
      {"site_path", "site-path", false},
      {"[", "{", false},       // only letters are compared without case
      {"u\xC5", "us", false},  // cut-short sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " vs " + c.key);
    EXPECT_EQ(equalFold(c.candidate, c.key), c.want);
  }
}

// decodeToken starts from empty strings here, so an empty expectation means that no usable member
// was found.
TEST(RecordReader, MatchesKeysExactlyOrByCase) {
  struct Case {
    std::string body;
    std::string user;
    std::string site;
  };
  // Members are taken in document order and an exact match has no priority: "username" then
  // "USERNAME" gives "b", and the other way round gives "a". A later null does not erase an
  // earlier text. Underscores count, so "user_name" is simply an unknown key.
  const Case cases[] = {
      {R"({"username":"alice","site_path":"/home/alice"})", "alice", "/home/alice"},
      {R"({"USERNAME":"alice","Site_Path":"/home/alice"})", "alice", "/home/alice"},
      {"{\"u\u017Fername\":\"alice\",\"\u017Fite_path\":\"/s\"}", "alice", "/s"},
      {R"({"user_name":"x","sitepath":"y","extra":[1,{"a":2}]})", "", ""},  // unknown keys ignored
      // The latest matching member counts, whether it matched exactly or by case.
      {R"({"username":"a","USERNAME":"b"})", "b", ""},
      {R"({"USERNAME":"b","username":"a"})", "a", ""},
      {R"({"username":"a","username":"c"})", "c", ""},
      {R"({"username":"a","username":null})", "a", ""},  // a null member changes nothing
      {R"({"username":"a","USERNAME":null,"Site_Path":"/s","site_path":null})", "a", "/s"},
      {"{} trailing", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = decodeToken(c.body);
    ASSERT_TRUE(rec.has_value()) << rec.error().text();
    EXPECT_EQ(rec->Username, c.user);
    EXPECT_EQ(rec->SitePath, c.site);
  }
}

TEST(RecordReader, NullLeavesFieldsUntouched) {
  // Non-empty presets tell a field that was left alone from one that was emptied; with empty
  // strings both would look the same.
  const TokenRequest preset{"keep", "/keep"};
  for (const char* body : {"null", R"({"username":null,"site_path":null})", "{}"}) {
    SCOPED_TRACE(body);
    auto rec = decodeToken(body, preset);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Username, "keep");
    EXPECT_EQ(rec->SitePath, "/keep");
  }
}

// A member of the wrong type fails the whole record. A top-level value that is neither an object
// nor null fails as well, with a message that names no field.
TEST(RecordReader, RejectsWrongTypes) {
  struct Case {
    std::string body;
    std::string errorText;
  };
  // The message quotes the key as the code asks for it, so the body's "USERNAME" is reported as
  // "username".
  const Case cases[] = {
      {R"({"username":5})", R"(cannot decode number into field "username" of type string)"},
      {R"({"USERNAME":true})", R"(cannot decode bool into field "username" of type string)"},
      // A wrong type counts even when a later member would have been fine.
      {R"({"username":5,"username":"a"})",
       R"(cannot decode number into field "username" of type string)"},
      {R"({"site_path":["a"]})", R"(cannot decode array into field "site_path" of type string)"},
      {R"([{"username":"a"}])", "cannot decode array into a record: an object is expected"},
      {R"("alice")", "cannot decode string into a record: an object is expected"},
      {"7", "cannot decode number into a record: an object is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = decodeToken(c.body);
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error().text(), c.errorText);
  }
}

// The spelling decides, not just the value: 1.0 and 1e2 are whole and -0 equals zero, yet they are
// refused. These are the kinds of text for which the reader gives no exact unsigned part.
TEST(RecordReader, UnsignedAcceptsOnlyPlainWholeNumbers) {
  struct Case {
    std::string member;
    bool ok;
    uint64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},       {"7", true, 7},    {"18446744073709551615", true, UINT64_MAX},
      {"null", true, 42},  // untouched
      {"-1", false, 0},     {"-0", false, 0},  {"1.5", false, 0},
      {"1.0", false, 0},    {"1e2", false, 0}, {"18446744073709551616", false, 0},
      {R"("7")", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The body's key differs in case from the one requested below, so number fields are checked
    // for caseless matching as well.
    auto v = parseFirst(R"({"Reporter_Increment":)" + c.member + "}");
    ASSERT_TRUE(v.has_value());
    // 42 matches no other expected value, so the null row can show that the variable was not
    // written.
    uint64_t out = 42;
    RecordReader r(*v);
    r.field("reporter_increment", out);
    EXPECT_EQ(r.ok(), c.ok) << r.error().text();
    // On refused rows want is a filler and out is not compared; just the error has to name the
    // field.
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_NE(r.error().text().find(R"(field "reporter_increment")"), std::string::npos);
    }
  }
}

TEST(RecordReader, OtherFieldTypes) {
  auto v = parseFirst(
      R"({"timestamp":1.5e9,"flag":true,"command":["malware",null,"read"],"params":{"path":"/p","n":1,"path":"/q"}})");
  ASSERT_TRUE(v.has_value());
  RecordReader r(*v);
  double ts = 0;
  bool flag = false;
  // The old entry must be gone afterwards: a list member replaces the content and does not append
  // to it.
  std::vector<std::string> command{"old"};
  Object params;
  r.field("timestamp", ts);
  r.field("flag", flag);
  r.field("command", command);
  r.field("params", params);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ts, 1.5e9);
  EXPECT_TRUE(flag);
  // A null inside a list becomes an empty string and keeps its place, so later elements do not
  // shift.
  EXPECT_EQ(command, (std::vector<std::string>{"malware", "", "read"}));
  // A decoded map has each key once, holding its last value.
  ASSERT_EQ(params.size(), 2u);
  // write drops repeated keys by itself, so this text alone could not show that the decoded object
  // has none. The size check above does that.
  EXPECT_EQ(write(Value(params)), R"({"n":1,"path":"/q"})");
  for (const auto& [k, val] : params) {
    if (k == "path") {
      EXPECT_EQ(val.asString(), "/q");
    }
  }
  // member looks keys up without regard to case, like field, and gives a null pointer for a key
  // that is absent.
  EXPECT_NE(r.member("PARAMS"), nullptr);
  EXPECT_EQ(r.member("missing"), nullptr);
}

TEST(RecordReader, RejectsWrongListAndObjectTypes) {
  struct Case {
    std::string body;
    std::string errorPart;
  };
  // A wrong element inside a list is reported as "number element", unlike a wrong value for the
  // field itself. Text holding a number is not converted: "1" is refused for timestamp.
  const Case cases[] = {
      {R"({"command":"malware read"})", R"(cannot decode string into field "command")"},
      {R"({"command":["malware",1]})", R"(cannot decode number element into field "command")"},
      {R"({"command":[["a"]]})", "array element"},
      {R"({"params":[]})", R"(cannot decode array into field "params" of type object)"},
      {R"({"params":"x"})", R"(field "params")"},
      {R"({"timestamp":"1"})", R"(cannot decode string into field "timestamp" of type number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = parseFirst(c.body);
    ASSERT_TRUE(v.has_value());
    RecordReader r(*v);
    std::vector<std::string> command;
    Object params;
    double ts = 0;
    // All three fields are requested for each body. Absent ones raise no error, so the failure
    // comes from the row's one member.
    r.field("command", command);
    r.field("params", params);
    r.field("timestamp", ts);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find(c.errorPart), std::string::npos) << r.error().text();
  }
}

// A list or object member replaces what the field held, and a null one empties it, so the last
// member counts even when it is null (text fields, by contrast, ignore a null member).
TEST(RecordReader, LastListOrObjectMemberCountsEvenWhenNull) {
  struct Case {
    std::string body;
    std::vector<std::string> command;
    std::string params;  // written back
  };
  // Members apply one after another. In the second row the list is filled and then emptied by
  // null, while params is absent and keeps its preset. In the fourth, null empties the list first
  // and the later list fills it.
  const Case cases[] = {
      {R"({"command":null,"params":null})", {}, "{}"},
      {R"({"command":["malware","read"],"command":null})", {}, R"({"k":true})"},
      {R"({"Command":["malware","read"],"COMMAND":null})", {}, R"({"k":true})"},
      {R"({"command":null,"command":["config","show"]})", {"config", "show"}, R"({"k":true})"},
      {R"({"params":{"user":"x"},"params":null})", {"keep"}, "{}"},
      {R"({"params":null,"PARAMS":{"user":"x"}})", {"keep"}, R"({"user":"x"})"},
      {R"({"command":["a"],"command":null,"command":["b"]})", {"b"}, R"({"k":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = parseFirst(c.body);
    ASSERT_TRUE(v.has_value());
    RecordReader r(*v);
    // Both variables start filled, so an emptied field differs from an untouched one.
    std::vector<std::string> command{"keep"};
    Object params{{"k", Value(true)}};
    r.field("command", command);
    r.field("params", params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(write(Value(params)), c.params);
  }
}

// Record bodies may carry numbers too large for a double under keys the record does not use;
// only a field that takes one refuses it.
TEST(RecordReader, OutOfRangeNumbersCountOnlyWhereAFieldTakesThem) {
  struct Case {
    std::string body;
    bool ok;
    std::string errorPart;
  };
  // An object field takes its whole tree, so an out-of-range number makes it fail even inside an
  // array two levels down. The same number under "extra" does no harm, since no field asks for it.
  // The 400 nines overflow both a double and 64 bits.
  const Case cases[] = {
      {R"({"extra":1e400,"username":"alice"})", true, ""},
      {R"({"extra":[-1e400,{"x":9e999}],"username":"alice"})", true, ""},
      {R"({"timestamp":1e400})", false, R"(field "timestamp" of type number)"},
      {R"({"timestamp":-1e400})", false, R"(field "timestamp")"},
      {R"({"reporter_increment":)" + std::string(400, '9') + "}", false,
       R"(field "reporter_increment" of type unsigned integer)"},
      {R"({"params":{"n":1e400}})", false, R"(field "params" of type object)"},
      {R"({"params":{"a":{"b":[1,2,1e400]}}})", false, R"(field "params")"},
      {R"({"timestamp":1e-400,"params":{"n":1e308}})", true, ""},  // tiny is zero, not an error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // parseRecord has to accept every row, including those that a field refuses later: an unusable
    // number is not a parse error here.
    auto v = parseRecord(c.body);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    RecordReader r(*v);
    std::string user;
    double ts = 0;
    uint64_t inc = 0;
    Object params;
    r.field("username", user);
    r.field("timestamp", ts);
    r.field("reporter_increment", inc);
    r.field("params", params);
    EXPECT_EQ(r.ok(), c.ok) << r.error().text();
    if (c.ok) {
      // The expected name is worked out from the body, as some accepted rows have no username. The
      // timestamp is 0 either way, being absent or rounded down from 1e-400.
      EXPECT_EQ(user, c.body.find("alice") != std::string::npos ? "alice" : "");
      EXPECT_EQ(ts, 0);
    } else {
      EXPECT_NE(r.error().text().find(c.errorPart), std::string::npos) << r.error().text();
    }
    // Every other reader still refuses such a number outright.
    if (c.body.find("e400") != std::string::npos || c.body.find("e999") != std::string::npos) {
      // The search leaves out 1e-400 because of its minus sign; that number is tiny, not too
      // large, and parseFirst takes it as zero.
      EXPECT_FALSE(parseFirst(c.body).has_value());
    }
  }
}

}  // namespace
}  // namespace kap::json
