// Small text helpers every module shares: Unicode trimming, ASCII case folding and the text of a
// system error number.
//
//   trimSpace("\u00a0 token\n")          // "token"
//   trimASCIISpace(" 60\r\n")             // "60"; a Unicode space stays
//   equalFoldASCII("Content-Length", "content-length")  // true
//   allDigitsASCII("443")                // true; "", "+1" and " 1" are not
//   errnoText(ENOENT, ErrnoStyle::Lower) // "no such file or directory"
//   setText(field, "application/json")   // like assign, reusing field's storage
#pragma once

#include <string>
#include <string_view>

namespace kap {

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
