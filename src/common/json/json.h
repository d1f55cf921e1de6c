// JSON for the whole service: one value model, one reader with the service's decoding rules,
// one writer with its output rules.
//
// Reading: `parseFirst` reads the first JSON value of a text and ignores whatever follows it.
// Numbers are held as doubles (a number outside the double range is an error; -0 stays -0);
// objects keep every member in document order, repeated keys included (`find` returns the last).
//
//   auto v = json::parseFirst(body);            // Result<Value>
//   json::RecordReader r(*v);                   // errors when *v is neither object nor null
//   r.field("username", rec.Username);          // exact key, else case-folded; last one counts
//
// Writing: `Writer` writes compactly; objects of the value model are written with their keys in
// ascending byte order (last repeated key wins); records are written member by member in the
// order the caller gives. <, >, &, U+2028, U+2029 are escaped, invalid UTF-8 becomes \ufffd.
//
//   json::Writer w; w.beginObject(); w.key("status"); w.string("ok"); w.endObject();
//   std::string out = w.take();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/errors.h"

namespace kap::json {

class Value;
using Array = std::vector<Value>;
// Members in document order; repeated keys are kept (last one counts on lookup and on writing).
using Object = std::vector<std::pair<std::string, Value>>;

struct Null {};

// A JSON number: its double value, plus the exact value when the literal was a non-negative
// whole number without fraction or exponent that fits in 64 bits.
struct Number {
  double value = 0;
  std::optional<uint64_t> exactUnsigned;
  // Only from parseRecord: the text was too large for a double (`value` is then infinite).
  bool outOfRange = false;
};

class Value {
 public:
  using Storage = std::variant<Null, bool, Number, std::string, Array, Object>;

  Value() = default;
  Value(Null) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(Number{d, std::nullopt}) {}
  Value(Number n) : v_(n) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<Null>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<Number>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }

  bool asBool() const { return std::get<bool>(v_); }
  const Number& asNumber() const { return std::get<Number>(v_); }
  double asDouble() const { return std::get<Number>(v_).value; }
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  const Storage& storage() const { return v_; }
  // The JSON kind as a word: "null", "bool", "number", "string", "array", "object".
  std::string_view kind() const;

 private:
  Storage v_;
};

// Object helpers (map semantics over the member list).
// The last member whose key is byte-for-byte `key`, or nullptr.
const Value* find(const Object& o, std::string_view key);
// Removes every member named `key` and appends one with `value`.
void set(Object& o, std::string_view key, Value value);

// True when `candidate` equals the ASCII text `asciiKey` under Unicode simple case folding
// (letter case ignored; U+017F long s matches s, U+212A Kelvin sign matches k).
bool equalFold(std::string_view candidate, std::string_view asciiKey);

// Deepest nesting accepted by the reader; deeper input is a decoding error.
inline constexpr int kMaxDepth = 1000;

// Reads the first JSON value of `text`. Empty input, malformed JSON, a value cut short, nesting
// deeper than kMaxDepth or a number outside the double range is an error. Bytes after the first
// complete value are not examined. When `consumed` is given it receives the offset just past the
// first value.
Result<Value> parseFirst(std::string_view text, size_t* consumed = nullptr);

// parseFirst for bodies that are then read with RecordReader: a number too large for a double
// does not fail the read but is kept, marked `outOfRange`, so that under a key the record does
// not use it is ignored like the rest of that key's value. RecordReader refuses it wherever a
// field takes it, also deep inside an object field.
Result<Value> parseRecord(std::string_view text, size_t* consumed = nullptr);

// Refusal of parseWhole when the value is followed by more than white space. The error it
// returns reads "invalid character %q after top-level value" and keeps this one reachable, so a
// caller with its own wording can tell the case with `is`.
extern const Error ErrAfterTopLevelValue;
// parseFirst for texts that must hold one value and nothing but JSON white space after it.
Result<Value> parseWhole(std::string_view text);

// Fills a record from a decoded value by the service's rules. Construct it on the decoded value:
// an object is read member by member, null leaves every field untouched, anything else makes
// `error()` non-empty. Each `field` call takes the members named by one record key (exactly or
// under `equalFold`) in document order, as if each set the field in turn, and any of them of the
// wrong type sets the error. For a text, number or bool field a null member changes nothing, so
// the latest non-null one counts; a null member empties a list or object field, so there the
// latest member counts, null or not. Absent members leave the field untouched. An object field
// receives each of its keys once (last wins).
class RecordReader {
 public:
  explicit RecordReader(const Value& v);

  void field(std::string_view key, std::string& out);
  void field(std::string_view key, double& out);
  void field(std::string_view key,
             uint64_t& out);  // whole non-negative number, no fraction/exponent
  void field(std::string_view key, bool& out);
  void field(std::string_view key, std::vector<std::string>& out);  // array of strings, or null
  void field(std::string_view key, Object& out);                    // object, or null
  // The latest member matching `key` (exactly or under `equalFold`, null included), or nullptr.
  const Value* member(std::string_view key) const;

  const Error& error() const { return err_; }
  bool ok() const { return err_.ok(); }

 private:
  const Object* obj_ = nullptr;
  Error err_;
};

class Writer {
 public:
  Writer() = default;
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  // Shortest round-trip form, exponent outside [1e-6, 1e21); -0 is written as 0.
  void number(double d);
  void integer(int64_t i);
  void unsignedInteger(uint64_t u);
  void boolean(bool b);
  void null();
  void value(const Value& v);  // objects with sorted keys, at every level
  // Raw JSON text inserted as one value (must already be valid JSON).
  void raw(std::string_view json);

  void reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // True once a value could not be written (a NaN or infinite number, written as null in its
  // place); the text is then not a faithful encoding and should not be sent.
  bool failed() const { return failed_; }

 private:
  void separator();
  void closeContainer();
  std::string out_;
  bool failed_ = false;
  size_t depth_ = 0;       // open containers
  bool topEmpty_ = false;  // the innermost open container has no member yet
  bool afterKey_ = false;
};

// Convenience: the compact text of one value (a non-finite number is written as null).
std::string write(const Value& v);
// Appends the escaped JSON string literal of `s` (with quotes) to `out`.
void appendString(std::string& out, std::string_view s);
// Appends the number text of `d` (as `Writer::number`). Non-finite values are an error.
bool appendNumber(std::string& out, double d);

}  // namespace kap::json
