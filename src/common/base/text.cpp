/*
 * Trimming decodes whole UTF-8 characters inward from both ends and returns a view into the
 * caller's bytes, which must outlive it. The case and errno helpers touch ASCII letters only and
 * return new strings.
 */
#include "common/base/text.h"

#include <cstring>

namespace kap {
namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Start of the UTF-8 sequence that ends at s[end-1]; its code point in `c`.
size_t lastRuneStart(std::string_view s, size_t end, char32_t& c) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t len = 0;
  c = decodeUtf8(s, start, len);
  // The decoded sequence must end exactly at `end`. For bytes C3 A9 80 the scan backs up to C3,
  // but that sequence is two bytes long, not three, so the final 80 counts alone as invalid.
  if (c == kInvalidRune || start + len != end) {
    c = kInvalidRune;
    return end - 1;
  }
  return start;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isUpperASCII(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    char32_t c = decodeUtf8(s, begin, len);
    // `kInvalidRune` is not in the space table, so a malformed byte stops the trim.
    if (!isUnicodeSpace(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    char32_t c = 0;
    size_t start = lastRuneStart(s, end, c);
    if (start < begin || !isUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // A `char` argument picks the single-character overload, so this does not recurse.
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string errnoText(int err, ErrnoStyle style) {
  std::string s = std::strerror(err);
  if (s.empty() || !isUpperASCII(s[0])) return s;
  switch (style) {
    case ErrnoStyle::System:
      break;
    case ErrnoStyle::Lower:
      if (!(s.size() > 1 && isUpperASCII(s[1]))) s[0] = lowerASCII(s[0]);
      break;
    // Unlike `Lower`, this turns "RFS specific error" into "rFS specific error".
    case ErrnoStyle::LowerAlways:
      s[0] = lowerASCII(s[0]);
      break;
  }
  return s;
}

}  // namespace kap
