// The JSON value model: null, bool, number, text, array and object, with objects kept as their
// members in document order (repeated keys included).
//
//   json::Object o;
//   json::set(o, "status", "ok");                // replaces every member named "status"
//   if (const json::Value* v = json::find(o, "status"); v && v->isString()) use(v->asString());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

}  // namespace kap::json
