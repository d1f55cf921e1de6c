#include "common/json/reader.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/json/chars.h"

namespace kap::json {
namespace {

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
        if (r == kInvalidRune) {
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

}  // namespace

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

}  // namespace kap::json
