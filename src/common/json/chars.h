// Byte classes and the hex digits the JSON reader and writer share. Internal to this folder;
// header only, as the reader's and writer's inner loops need them inlined.
#pragma once

namespace kap::json {

inline constexpr char kHex[] = "0123456789abcdef";

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace kap::json
