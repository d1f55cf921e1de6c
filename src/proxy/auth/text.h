// Small text helpers of the auth module: Unicode-aware trimming and strict Base64url.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/errors.h"

namespace kap::auth {

// `s` without leading and trailing Unicode white space (ASCII blanks and controls \t\n\v\f\r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

// Base64url without padding.
std::string base64urlEncode(std::string_view bytes);
// Strict inverse of base64urlEncode: no padding, no line breaks, no other alphabet, no
// non-zero leftover bits; so every value has exactly one accepted encoding.
Result<std::string> base64urlDecode(std::string_view text);

// The whole content of a file; errors read like "open /x: No such file or directory".
Result<std::string> readWholeFile(const std::string& path);

}  // namespace kap::auth
