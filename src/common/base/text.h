// Small text helpers every module shares: UTF-8 decoding, Unicode trimming, ASCII case folding and
// the text of a system error number.
//
//   decodeUtf8("\xC3\xA9", 0, width)     // U'é', width 2; kInvalidRune and width 1 for a bad byte
//   trimSpace("\u00a0 token\n")          // "token"
//   trimASCIISpace(" 60\r\n")             // "60"; a Unicode space stays
//   equalFoldASCII("Content-Length", "content-length")  // true
//   allDigitsASCII("443")                // true; "", "+1" and " 1" are not
//   errnoText(ENOENT, ErrnoStyle::Lower) // "no such file or directory"
//   setText(field, "application/json")   // like assign, reusing field's storage
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kap {

// Returned by decodeUtf8 for bytes that do not start a well-formed UTF-8 sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i] (i < s.size()) and sets `width` to its length. Returns
// kInvalidRune with width 1 for a byte that does not start a well-formed sequence: a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or a value past U+10FFFF.
inline char32_t decodeUtf8(std::string_view s, size_t i, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalidRune;
  }
  if (n > s.size() - i) return kInvalidRune;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalidRune;
    r = (r << 6) | (b & 0x3F);
  }
  width = n;
  return r;
}

// `s` without leading and trailing Unicode white space (ASCII blanks and controls \t\n\v\f\r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that
// are not well-formed UTF-8 are never white space.
std::string_view trimSpace(std::string_view s);

// Makes `dst` a copy of `v`, which must not point into `dst`. What assign does, by the much
// shorter path of an append to the emptied string: per-request fields are set this way, their
// storage kept from one request to the next.
inline void setText(std::string& dst, std::string_view v) {
  dst.clear();
  dst.append(v.data(), v.size());
}

// Whether `a` and `b` are equal when ASCII letters are compared without case. Inline: header
// field lookups call it for every field of every request.
inline bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r: the C locale's
// blanks); for texts that are ASCII by their format, where a Unicode space is not a blank.
inline std::string_view trimASCIISpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}
// `s` with its ASCII letters in lower case; other bytes unchanged.
std::string lowerASCII(std::string_view s);

// Whether `s` is not empty and holds only the ASCII digits 0-9 (no sign, no blank).
inline bool allDigitsASCII(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// How a system error's reason is written into an error text.
enum class ErrnoStyle {
  // As the C library words it: "No such file or directory".
  System,
  // First letter lower-cased unless the second is upper case too (an acronym stays):
  // "no such file or directory".
  Lower,
  // First letter always lower-cased.
  LowerAlways,
};
std::string errnoText(int err, ErrnoStyle style);

}  // namespace kap
