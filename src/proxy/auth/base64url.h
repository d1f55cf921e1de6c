// Strict Base64url, the encoding of every token segment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/errors.h"

namespace kap::auth {

// Base64url without padding.
std::string base64urlEncode(std::string_view bytes);
// Strict inverse of base64urlEncode: no padding, no line breaks, no other alphabet, no
// non-zero leftover bits; so every value has exactly one accepted encoding.
Result<std::string> base64urlDecode(std::string_view text);

}  // namespace kap::auth
