#include "common/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/base/text.h"
#include "common/json/chars.h"

namespace kap::json {
namespace {

// The bytes a string cannot carry as they are: controls, the quote and backslash, the HTML-
// sensitive <, > and &, and every byte of a multi-byte character (checked as a whole).
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return t;
}();

// True when every byte of `s` goes into a JSON string as it is.
bool isPlain(std::string_view s) {
  for (const char c : s) {
    if (kNotPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// `"key":`, after a comma when `comma`. A key that needs no escape goes in with one growth of
// `out`: each std::string call costs a call into the library, and this runs for every member.
void appendKey(std::string& out, std::string_view k, bool comma) {
  if (!isPlain(k)) {
    if (comma) out += ',';
    appendString(out, k);
    out += ':';
    return;
  }
  const size_t at = out.size();
  const size_t c = comma ? 1 : 0;
  out.append(c + k.size() + 3, '"');
  char* d = out.data() + at;
  if (comma) d[0] = ',';
  if (!k.empty()) std::memcpy(d + c + 1, k.data(), k.size());
  d[c + k.size() + 2] = ':';
}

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
        appendKey(out, members[i]->first, !first);
        first = false;
        ok = writeValue(out, members[i]->second) && ok;
      }
      out += '}';
      return ok;
    }
  }
}

}  // namespace

void Writer::separator() {
  if (takeSeparator()) out_ += ',';
}

bool Writer::takeSeparator() {
  if (afterKey_) {
    afterKey_ = false;
    return false;
  }
  if (depth_ == 0) return false;
  const bool comma = !topEmpty_;
  topEmpty_ = false;
  return comma;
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
  appendKey(out_, k, takeSeparator());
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
  if (isPlain(s)) {  // most strings: quotes and bytes with one growth of `out`
    const size_t at = out.size();
    out.append(s.size() + 2, '"');
    if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !kNotPlain[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      size_t width;
      const char32_t r = decodeUtf8(std::string_view(p, static_cast<size_t>(end - p)), 0, width);
      if (r == kInvalidRune) {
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
  // A whole number below 10^15 is exact in an int64 and written as its digits, as ECMAScript
  // writes it; this is most numbers, and saves the general form's work.
  if (std::fabs(d) < 1e15 && std::trunc(d) == d) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, static_cast<size_t>(r.ptr - buf));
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
