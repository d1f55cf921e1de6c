#include "common/json/record_reader.h"

#include <unordered_set>
#include <utility>

#include "common/base/strfmt.h"
#include "common/json/writer.h"

namespace kap::json {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

Error typeError(std::string_view got, std::string_view key, std::string_view want) {
  return newError("cannot decode " + std::string(got) + " into field " + quote(key) + " of type " +
                  std::string(want));
}

Error outOfRangeError(std::string_view key, std::string_view want) {
  return typeError("a number outside the range of a double", key, want);
}

}  // namespace

bool equalFold(std::string_view candidate, std::string_view asciiKey) {
  size_t i = 0;
  for (char k : asciiKey) {
    if (i == candidate.size()) return false;
    const char c = candidate[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (isAsciiLetter(k) ? asciiLower(c) != asciiLower(k) : c != k) return false;
      ++i;
      continue;
    }
    // The only non-ASCII characters that fold to an ASCII letter.
    const std::string_view rest = candidate.substr(i);
    const char lk = asciiLower(k);
    if (lk == 's' && rest.starts_with("\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      i += 2;
    } else if (lk == 'k' && rest.starts_with("\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      i += 3;
    } else if (c == k) {  // a non-ASCII byte in the key itself matches only itself
      ++i;
    } else {
      return false;
    }
  }
  return i == candidate.size();
}

namespace {

// Whether `v` holds, at any depth, a number that was too large for a double. The reader bounds
// the depth by kMaxDepth, so the recursion stays shallow.
bool holdsOutOfRange(const Value& v) {
  if (v.isNumber()) return v.asNumber().outOfRange;
  if (v.isArray()) {
    for (const Value& e : v.asArray()) {
      if (holdsOutOfRange(e)) return true;
    }
  } else if (v.isObject()) {
    for (const auto& [k, e] : v.asObject()) {
      if (holdsOutOfRange(e)) return true;
    }
  }
  return false;
}

// Applies the members named `key` (exactly or by case folding) in document order, as if each
// one set the field in turn, and a member of the wrong type anywhere is an error. `check`
// returns the error for a member it cannot take. A null member leaves a text, number or bool
// field as it was, so the last non-null member counts; a list or object field (`cleared` given)
// is emptied by a null member, so there the last member counts, null or not, and `*cleared`
// tells whether it was a null. Returns the member that counts, or nullptr.
template <typename Check>
const Value* pick(const Object* obj, std::string_view key, Error& err, Check check,
                  bool* cleared = nullptr) {
  if (!obj || !err.ok()) return nullptr;
  const Value* chosen = nullptr;
  for (const auto& [name, v] : *obj) {
    if (!equalFold(name, key)) continue;
    if (v.isNull()) {
      if (cleared) {
        *cleared = true;
        chosen = nullptr;
      }
      continue;
    }
    if (Error e = check(v); !e.ok()) {
      err = std::move(e);
      return nullptr;
    }
    chosen = &v;
    if (cleared) *cleared = false;
  }
  return chosen;
}

}  // namespace

RecordReader::RecordReader(const Value& v) {
  if (v.isObject()) {
    obj_ = &v.asObject();
  } else if (!v.isNull()) {
    err_ = newError("cannot decode " + std::string(v.kind()) +
                    " into a record: an object is expected");
  }
}

const Value* RecordReader::member(std::string_view key) const {
  if (!obj_) return nullptr;
  for (auto it = obj_->rbegin(); it != obj_->rend(); ++it) {
    if (equalFold(it->first, key)) return &it->second;
  }
  return nullptr;
}

void RecordReader::field(std::string_view key, std::string& out) {
  const Value* m = pick(obj_, key, err_, [&](const Value& v) {
    return v.isString() ? Error{} : typeError(v.kind(), key, "string");
  });
  if (m) out = m->asString();
}

void RecordReader::field(std::string_view key, double& out) {
  const Value* m = pick(obj_, key, err_, [&](const Value& v) {
    if (!v.isNumber()) return typeError(v.kind(), key, "number");
    return v.asNumber().outOfRange ? outOfRangeError(key, "number") : Error{};
  });
  if (m) out = m->asDouble();
}

void RecordReader::field(std::string_view key, uint64_t& out) {
  const Value* m = pick(obj_, key, err_, [&](const Value& v) {
    if (!v.isNumber()) return typeError(v.kind(), key, "unsigned integer");
    if (v.asNumber().outOfRange) return outOfRangeError(key, "unsigned integer");
    if (v.asNumber().exactUnsigned) return Error{};
    return typeError("number " + write(v), key,
                     "unsigned integer (a whole number from 0 to 18446744073709551615 written "
                     "without fraction or exponent)");
  });
  if (m) out = *m->asNumber().exactUnsigned;
}

void RecordReader::field(std::string_view key, bool& out) {
  const Value* m = pick(obj_, key, err_, [&](const Value& v) {
    return v.isBool() ? Error{} : typeError(v.kind(), key, "bool");
  });
  if (m) out = m->asBool();
}

void RecordReader::field(std::string_view key, std::vector<std::string>& out) {
  bool cleared = false;
  const Value* m = pick(
      obj_, key, err_,
      [&](const Value& v) {
        if (!v.isArray()) return typeError(v.kind(), key, "list of strings");
        for (const Value& e : v.asArray()) {
          if (!e.isNull() && !e.isString()) {
            return typeError(std::string(e.kind()) + " element", key, "list of strings");
          }
        }
        return Error{};
      },
      &cleared);
  if (cleared) out.clear();
  if (!m) return;
  std::vector<std::string> list;
  list.reserve(m->asArray().size());
  for (const Value& e : m->asArray()) {
    // A null element is an empty text.
    list.push_back(e.isString() ? e.asString() : std::string());
  }
  out = std::move(list);
}

void RecordReader::field(std::string_view key, Object& out) {
  bool cleared = false;
  const Value* m = pick(
      obj_, key, err_,
      [&](const Value& v) {
        if (!v.isObject()) return typeError(v.kind(), key, "object");
        return holdsOutOfRange(v) ? outOfRangeError(key, "object") : Error{};
      },
      &cleared);
  if (cleared) out.clear();
  if (!m) return;
  // A decoded map holds each key once, with the value of its last occurrence; callers that
  // walk the members then see the same value a lookup sees.
  // Linear in the member count: the body is the caller's and may hold very many keys.
  const Object& src = m->asObject();
  std::unordered_set<std::string_view> seen;
  seen.reserve(src.size());
  std::vector<const Object::value_type*> kept;
  kept.reserve(src.size());
  for (auto it = src.rbegin(); it != src.rend(); ++it) {
    if (seen.insert(it->first).second) kept.push_back(&*it);
  }
  Object result;
  result.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) result.push_back(**it);
  out = std::move(result);
}

}  // namespace kap::json
