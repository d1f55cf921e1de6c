#include "common/json/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/base/strfmt.h"

namespace kap::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kInvalid = kInvalidRune;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as it may appear in an error text: printable ASCII in single quotes, anything else
// as its hex value, so the text never carries raw input bytes into a log line.
std::string byteText(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7f && b != '\'') return std::string("'") + c + "'";
  std::string t = "byte 0x";
  t += kHex[b >> 4];
  t += kHex[b & 0xF];
  return t;
}

const Error& errEndOfInput() {
  static const Error e = newError("unexpected end of JSON input");
  return e;
}

// Open containers of the reader. Their members and elements wait here until the container
// closes, and then move into a container of exactly their number, so building a document costs
// one allocation per container instead of one per growth step. Each thread keeps one set for
// reuse; a set that grew large is given back after the read, so no thread keeps more than a
// small amount of memory between reads.
struct ParseScratch {
  struct Frame {
    bool isObject;
    size_t start;  // index of the container's first member or element
  };
  std::vector<Frame> frames;
  Object members;  // of open objects; the last one's key may still wait for its value
  Array elements;  // of open arrays
  bool busy = false;

  static constexpr size_t kKeep = 256;  // entries kept between reads

  void reset() {
    frames.clear();
    members.clear();
    elements.clear();
    if (members.capacity() > kKeep) Object().swap(members);
    if (elements.capacity() > kKeep) Array().swap(elements);
    if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
  }
};

thread_local ParseScratch tlsScratch;

// The reader. It keeps its own stack of open containers instead of recursing, so the depth of
// the input costs heap, not call stack, and is bounded by kMaxDepth.
class Parser {
 public:
  explicit Parser(std::string_view text, bool keepOutOfRange = false)
      : begin_(text.data()), p_(begin_), end_(p_ + text.size()), keepOutOfRange_(keepOutOfRange) {}

  Result<Value> run(size_t* consumed) {
    // The thread's scratch, unless a read on this thread is already using it.
    ParseScratch own;
    ParseScratch& s = tlsScratch.busy ? own : tlsScratch;
    s.busy = true;
    struct Release {
      ParseScratch& s;
      ~Release() {
        s.reset();
        s.busy = false;
      }
    } release{s};

    Value v;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (p_ == end_) return fail(errEndOfInput());
      const char c = *p_;
      bool complete = true;
      if (c == '{' || c == '[') {
        if (s.frames.size() >= static_cast<size_t>(kMaxDepth)) {
          return fail(
              newError("JSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels"));
        }
        ++p_;
        const bool isObject = c == '{';
        s.frames.push_back({isObject, isObject ? s.members.size() : s.elements.size()});
        skipSpace();
        if (p_ == end_) return fail(errEndOfInput());
        if (*p_ == (isObject ? '}' : ']')) {
          ++p_;
          v = closeFrame(s);
        } else if (isObject) {
          s.members.emplace_back();
          if (auto e = readKey(s.members.back().first); !e.ok()) return fail(e);
          complete = false;
        } else {
          complete = false;
        }
      } else if (c == '"') {
        std::string str;
        if (auto e = readString(str); !e.ok()) return fail(e);
        v = Value(std::move(str));
      } else if (c == '-' || isDigit(c)) {
        Number n;
        if (auto e = readNumber(n); !e.ok()) return fail(e);
        v = Value(n);
      } else if (c == 't') {
        if (auto e = readLiteral("true"); !e.ok()) return fail(e);
        v = Value(true);
      } else if (c == 'f') {
        if (auto e = readLiteral("false"); !e.ok()) return fail(e);
        v = Value(false);
      } else if (c == 'n') {
        if (auto e = readLiteral("null"); !e.ok()) return fail(e);
        v = Value();
      } else {
        return fail(unexpected("looking for the beginning of a value"));
      }
      if (!complete) continue;

      // A value is complete: hand it to its container, closing containers as they end.
      for (;;) {
        if (s.frames.empty()) {
          if (consumed) *consumed = static_cast<size_t>(p_ - begin_);
          return v;
        }
        const bool isObject = s.frames.back().isObject;
        if (isObject) {
          s.members.back().second = std::move(v);  // the member whose key was read last
        } else {
          s.elements.push_back(std::move(v));
        }
        skipSpace();
        if (p_ == end_) return fail(errEndOfInput());
        if (*p_ == ',') {
          ++p_;
          if (isObject) {
            skipSpace();
            s.members.emplace_back();
            if (auto e = readKey(s.members.back().first); !e.ok()) return fail(e);
          }
          break;
        }
        if (*p_ == (isObject ? '}' : ']')) {
          ++p_;
          v = closeFrame(s);
          continue;
        }
        return fail(unexpected(isObject ? "after an object member" : "after an array element"));
      }
    }
  }

 private:
  // Moves the innermost open container's members or elements into a container of their exact
  // number and closes it.
  static Value closeFrame(ParseScratch& s) {
    const ParseScratch::Frame f = s.frames.back();
    s.frames.pop_back();
    if (f.isObject) {
      Object o;
      o.reserve(s.members.size() - f.start);
      for (size_t i = f.start; i < s.members.size(); ++i) o.push_back(std::move(s.members[i]));
      s.members.resize(f.start);
      return Value(std::move(o));
    }
    Array a;
    a.reserve(s.elements.size() - f.start);
    for (size_t i = f.start; i < s.elements.size(); ++i) a.push_back(std::move(s.elements[i]));
    s.elements.resize(f.start);
    return Value(std::move(a));
  }

  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  Error unexpected(std::string_view context) const {
    if (p_ == end_) return errEndOfInput();
    return newError("invalid character " + byteText(*p_) + " at offset " +
                    std::to_string(p_ - begin_) + " " + std::string(context));
  }

  // A member name, then the colon after it.
  Error readKey(std::string& key) {
    if (p_ == end_) return errEndOfInput();
    if (*p_ != '"') return unexpected("looking for the beginning of an object key");
    key.clear();
    if (auto e = readString(key); !e.ok()) return e;
    skipSpace();
    if (p_ == end_) return errEndOfInput();
    if (*p_ != ':') return unexpected("after an object key");
    ++p_;
    return {};
  }

  Error readLiteral(std::string_view word) {
    for (char w : word) {
      if (p_ == end_) return errEndOfInput();
      if (*p_ != w) return unexpected("in a literal");
      ++p_;
    }
    return {};
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u" at p_; advances past them.
  Error readHex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return errEndOfInput();
      const int h = hexValue(*p_);
      if (h < 0) return unexpected("in a \\u escape");
      out = (out << 4) | static_cast<char32_t>(h);
      ++p_;
    }
    return {};
  }

  // The first byte at or after `p` that ends a run of plain string text: a control character,
  // a non-ASCII byte, a quote or a backslash; `end` when there is none. Eight bytes at a time
  // where the machine is little-endian, so the lowest flagged byte is the first in the text.
  static const char* plainRunEnd(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      constexpr uint64_t kHighs = 0x8080808080808080ULL;
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t quote = w ^ (kOnes * '"');
        const uint64_t backslash = w ^ (kOnes * '\\');
        // Per byte, the high bit marks a byte below 0x20, equal to a quote or a backslash (each
        // exact for the lowest marked byte; a borrow can only mark bytes above it), or a byte
        // with its own high bit set.
        const uint64_t stop =
            (((w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~w) | (w & kHighs);
        const uint64_t marked = stop & kHighs;
        if (marked != 0) return p + (std::countr_zero(marked) >> 3);
        p += 8;
      }
    }
    while (p != end) {
      const auto b = static_cast<unsigned char>(*p);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++p;
    }
    return p;
  }

  static bool peekLowSurrogate(const char* p, const char* end, char32_t& low) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
    char32_t r = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = hexValue(p[i]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<char32_t>(h);
    }
    if (r < 0xDC00 || r > 0xDFFF) return false;
    low = r;
    return true;
  }

  // A string literal starting at the opening quote; appends its decoded text to `out`.
  Error readString(std::string& out) {
    ++p_;  // opening quote
    for (;;) {
      // Copy the longest run of plain ASCII in one go.
      const char* run = p_;
      p_ = plainRunEnd(p_, end_);
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return errEndOfInput();
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return {};
      }
      if (b < 0x20) return unexpected("in a string (control characters must be escaped)");
      if (b >= 0x80) {
        size_t width;
        const char32_t r =
            decodeUtf8(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, width);
        if (r == kInvalid) {
          out += kReplacement;
        } else {
          out.append(p_, width);
        }
        p_ += width;
        continue;
      }
      // Backslash escape.
      ++p_;
      if (p_ == end_) return errEndOfInput();
      const char e = *p_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          ++p_;
          char32_t r;
          if (auto err = readHex4(r); !err.ok()) return err;
          if (r >= 0xD800 && r <= 0xDBFF) {
            char32_t low;
            if (peekLowSurrogate(p_, end_, low)) {
              p_ += 6;
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            } else {
              r = 0xFFFD;  // a high surrogate without its partner
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            r = 0xFFFD;  // a low surrogate on its own
          }
          appendUtf8(out, r);
          continue;  // p_ already past the escape
        }
        default:
          return unexpected("in a string escape");
      }
      ++p_;
    }
  }

  // Number literal as JSON defines it, converted exactly from its text.
  Error readNumber(Number& n) {
    const char* start = p_;
    bool negative = false;
    bool whole = true;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return errEndOfInput();
    const char* intStart = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    } else {
      return unexpected("in a number");
    }
    const char* intEnd = p_;
    const char* fracStart = p_;
    const char* fracEnd = p_;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_) return errEndOfInput();
      if (!isDigit(*p_)) return unexpected("after the decimal point of a number");
      fracStart = p_;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      fracEnd = p_;
    }
    int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      bool expNegative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        expNegative = *p_ == '-';
        ++p_;
      }
      if (p_ == end_) return errEndOfInput();
      if (!isDigit(*p_)) return unexpected("in the exponent of a number");
      while (p_ != end_ && isDigit(*p_)) {
        // Saturate: only the sign of a huge exponent matters below.
        if (exponent < 1000000000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (expNegative) exponent = -exponent;
    }

    double d = 0;
    const auto res = std::from_chars(start, p_, d);
    if (res.ec == std::errc::result_out_of_range) {
      // The text is well formed; tell a value too small for a double (it becomes zero, keeping
      // its sign) from one too large (an error). The power of ten of the first non-zero digit
      // plus the exponent says which.
      int64_t leading;
      if (*intStart != '0') {
        leading = intEnd - intStart - 1;
      } else {
        const char* q = fracStart;
        while (q != fracEnd && *q == '0') ++q;
        leading = -(q - fracStart) - 1;
      }
      if (leading + exponent < 0) {
        d = negative ? -0.0 : 0.0;
      } else if (keepOutOfRange_) {
        n.value = negative ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
        n.exactUnsigned.reset();
        n.outOfRange = true;
        return {};
      } else {
        std::string_view text(start, static_cast<size_t>(p_ - start));
        if (text.size() > 40) text = text.substr(0, 40);
        return newError("number " + std::string(text) +
                        (static_cast<size_t>(p_ - start) > 40 ? "..." : "") +
                        " is outside the range of a double");
      }
    } else if (res.ec != std::errc() || res.ptr != p_) {
      return newError("number at offset " + std::to_string(start - begin_) +
                      " cannot be converted");
    }
    n.value = d;
    n.exactUnsigned.reset();
    if (whole && !negative) {
      uint64_t u = 0;
      const auto ures = std::from_chars(start, p_, u);
      if (ures.ec == std::errc() && ures.ptr == p_) n.exactUnsigned = u;
    }
    return {};
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const bool keepOutOfRange_;
};

// Writes `v` as JSON; objects with their keys in ascending byte order, the last of repeated
// keys counting. Returns false when a number could not be written (it is written as null).
bool writeValue(std::string& out, const Value& v) {
  switch (v.storage().index()) {
    case 0:
      out += "null";
      return true;
    case 1:
      out += v.asBool() ? "true" : "false";
      return true;
    case 2:
      if (!appendNumber(out, v.asDouble())) {
        out += "null";
        return false;
      }
      return true;
    case 3:
      appendString(out, v.asString());
      return true;
    case 4: {
      bool ok = true;
      out += '[';
      bool first = true;
      for (const Value& e : v.asArray()) {
        if (!first) out += ',';
        first = false;
        ok = writeValue(out, e) && ok;
      }
      out += ']';
      return ok;
    }
    default: {
      using Member = Object::value_type;
      const Object& o = v.asObject();
      const size_t n = o.size();
      // Most objects are small: sort their member pointers in place without a heap allocation.
      constexpr size_t kSmall = 16;
      const Member* small[kSmall];
      std::vector<const Member*> big;
      const Member** members = small;
      if (n > kSmall) {
        big.resize(n);
        members = big.data();
      }
      for (size_t i = 0; i < n; ++i) members[i] = &o[i];
      const auto less = [](const Member* a, const Member* b) { return a->first < b->first; };
      if (n <= kSmall) {
        for (size_t i = 1; i < n; ++i) {  // insertion sort: stable
          const Member* x = members[i];
          size_t j = i;
          for (; j > 0 && less(x, members[j - 1]); --j) members[j] = members[j - 1];
          members[j] = x;
        }
      } else {
        std::stable_sort(members, members + n, less);
      }
      bool ok = true;
      out += '{';
      bool first = true;
      for (size_t i = 0; i < n; ++i) {
        // Of a run of equal keys only the last (latest in the document) is written.
        if (i + 1 < n && members[i + 1]->first == members[i]->first) continue;
        if (!first) out += ',';
        first = false;
        appendString(out, members[i]->first);
        out += ':';
        ok = writeValue(out, members[i]->second) && ok;
      }
      out += '}';
      return ok;
    }
  }
}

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

std::string_view Value::kind() const {
  static constexpr std::string_view kinds[] = {"null",   "bool",  "number",
                                               "string", "array", "object"};
  return kinds[v_.index()];
}

const Value* find(const Object& o, std::string_view key) {
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void set(Object& o, std::string_view key, Value value) {
  std::erase_if(o, [&](const auto& m) { return m.first == key; });
  o.emplace_back(std::string(key), std::move(value));
}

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

Result<Value> parseFirst(std::string_view text, size_t* consumed) {
  return Parser(text).run(consumed);
}

Result<Value> parseRecord(std::string_view text, size_t* consumed) {
  return Parser(text, true).run(consumed);
}

const Error ErrAfterTopLevelValue = newError("invalid character after top-level value");

Result<Value> parseWhole(std::string_view text) {
  size_t consumed = 0;
  auto v = parseFirst(text, &consumed);
  if (!v) return v;
  size_t extra = text.find_first_not_of(" \t\n\r", consumed);
  if (extra != std::string_view::npos) {
    return fail(wrap("invalid character " + quote(text.substr(extra, 1)) + " after top-level value",
                     ErrAfterTopLevelValue));
  }
  return v;
}

// ---- RecordReader ----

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

// ---- Writer ----

void Writer::separator() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!topEmpty_) out_ += ',';
    topEmpty_ = false;
  }
}

// The enclosing container, if any, already holds a member: the one just closed.
void Writer::closeContainer() {
  if (depth_ > 0) --depth_;
  topEmpty_ = false;
}

void Writer::beginObject() {
  separator();
  out_ += '{';
  ++depth_;
  topEmpty_ = true;
}

void Writer::endObject() {
  out_ += '}';
  closeContainer();
}

void Writer::beginArray() {
  separator();
  out_ += '[';
  ++depth_;
  topEmpty_ = true;
}

void Writer::endArray() {
  out_ += ']';
  closeContainer();
}

void Writer::key(std::string_view k) {
  separator();
  appendString(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  separator();
  appendString(out_, s);
}

void Writer::number(double d) {
  separator();
  if (!appendNumber(out_, d)) {
    out_ += "null";
    failed_ = true;
  }
}

void Writer::integer(int64_t i) {
  separator();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(uint64_t u) {
  separator();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::boolean(bool b) {
  separator();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  separator();
  out_ += "null";
}

void Writer::value(const Value& v) {
  separator();
  if (!writeValue(out_, v)) failed_ = true;
}

void Writer::raw(std::string_view json) {
  separator();
  out_ += json;
}

std::string write(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    const char* run = p;
    while (p != end) {
      const auto b = static_cast<unsigned char>(*p);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
        break;
      }
      ++p;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      size_t width;
      const char32_t r = decodeUtf8(std::string_view(p, static_cast<size_t>(end - p)), 0, width);
      if (r == kInvalid) {
        out += "\\ufffd";
      } else if (r == 0x2028) {
        out += "\\u2028";
      } else if (r == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(p, width);
      }
      p += width;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:  // other controls and <, >, &
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    ++p;
  }
  out += '"';
}

bool appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += '0';  // -0 too: a negative zero has no sign in ECMAScript's number text
    return true;
  }
  // The shortest digits that read back to d, from the scientific form "-d.ddde+XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos)) {
    if (isDigit(c)) digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (d < 0) out += '-';
  const double mag = std::fabs(d);
  const int n = static_cast<int>(digits.size());
  if (mag < 1e-6 || mag >= 1e21) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return true;
}

}  // namespace kap::json
