// Text helpers shared by every module: double-quoted escaping, short duration texts and
// log-safe rendering of caller-supplied text.
#pragma once

#include <chrono>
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

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control
// and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
// Printable UTF-8 is kept as is. Same output as a printf "%q" verb.
std::string quote(std::string_view s);

// The short duration text: "0s", "1ns", "1.5µs", "1.5ms", "2s", "2m3.5s", "1h0m0s", "-1.5s".
std::string durationText(std::chrono::nanoseconds d);

// Caller-supplied text made safe to place inside a log line: control characters (including
// line feed, carriage return and tab) and invalid UTF-8 are escaped as in `quote`, without
// the surrounding quotes. Text without such bytes is returned unchanged.
std::string logSafe(std::string_view s);

// The most bytes of one caller-supplied text that a log line carries, counted after escaping.
inline constexpr size_t kLogTextLimit = 256;

enum class LogTextForm {
  Plain,   // escaped as by logSafe
  Quoted,  // quoted as by quote (the "%q" form); the limit counts what is inside the quotes
};

// Caller-supplied text for a log line, bounded whatever its size. Escaped in the given form;
// when the escaped text is longer than kLogTextLimit bytes, only the whole characters and
// escapes that fit in kLogTextLimit bytes are kept, followed by "…(N bytes)" where N is the
// length of `s` in bytes. Use it for every request-borne text a log line carries.
std::string logText(std::string_view s, LogTextForm form = LogTextForm::Plain);

}  // namespace kap
