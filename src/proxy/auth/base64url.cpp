#include "proxy/auth/base64url.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace kap::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64urlEncode(std::string_view in) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const size_t whole = in.size() - in.size() % 3;
  const size_t rest = in.size() - whole;
  const size_t size = whole / 3 * 4 + (rest == 0 ? 0 : rest + 1);
  std::string out;
  // The operation returns `size` itself: g++ 12's library hands it the capacity, not the size.
  out.resize_and_overwrite(size, [&](char* dst, size_t) {
    for (size_t i = 0; i < whole; i += 3) {
      const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
      *dst++ = kAlphabet[(v >> 18) & 63];
      *dst++ = kAlphabet[(v >> 12) & 63];
      *dst++ = kAlphabet[(v >> 6) & 63];
      *dst++ = kAlphabet[v & 63];
    }
    if (rest != 0) {
      const uint32_t v =
          (uint32_t{src[whole]} << 16) | (rest == 2 ? uint32_t{src[whole + 1]} << 8 : 0);
      *dst++ = kAlphabet[(v >> 18) & 63];
      *dst++ = kAlphabet[(v >> 12) & 63];
      if (rest == 2) *dst++ = kAlphabet[(v >> 6) & 63];
    }
    return size;
  });
  return out;
}

Result<std::string> base64urlDecode(std::string_view in) {
  auto illegalAt = [](size_t i) {
    return fail(newError(fmt::format("illegal base64 data at input byte {}", i)));
  };
  const size_t rest = in.size() % 4;
  if (rest == 1) {
    // An illegal byte anywhere is the error to report; a length no encoding has comes next.
    for (size_t i = 0; i < in.size(); ++i) {
      if (kDecode[static_cast<unsigned char>(in[i])] < 0) return illegalAt(i);
    }
    return illegalAt(in.size() - 1);
  }
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const size_t whole = in.size() - rest;
  // One pass: decode, and note whether any byte was outside the alphabet (its table entry is
  // negative, so its sign bits survive the OR); only then look for the first one.
  int32_t badBits = 0;
  uint32_t tail = 0;  // the last group's bits, for the leftover check
  const size_t size = whole / 4 * 3 + (rest == 0 ? 0 : rest - 1);
  std::string out;
  // The operation returns `size` itself: g++ 12's library hands it the capacity, not the size.
  out.resize_and_overwrite(size, [&](char* dst, size_t) {
    for (size_t i = 0; i < whole; i += 4) {
      const int32_t a = kDecode[src[i]], b = kDecode[src[i + 1]], c = kDecode[src[i + 2]],
                    d = kDecode[src[i + 3]];
      badBits |= a | b | c | d;
      const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                         (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
      *dst++ = static_cast<char>(v >> 16);
      *dst++ = static_cast<char>(v >> 8);
      *dst++ = static_cast<char>(v);
    }
    if (rest != 0) {
      const int32_t a = kDecode[src[whole]], b = kDecode[src[whole + 1]];
      const int32_t c = rest == 3 ? kDecode[src[whole + 2]] : 0;
      badBits |= a | b | c;
      tail = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
             (static_cast<uint32_t>(c) << 6);
      *dst++ = static_cast<char>(tail >> 16);
      if (rest == 3) *dst++ = static_cast<char>(tail >> 8);
    }
    return size;
  });
  if (badBits < 0) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (kDecode[src[i]] < 0) return illegalAt(i);
    }
  }
  // Leftover bits must be zero, so that every value has exactly one encoding.
  if (rest == 2 && (tail & 0xFFFF)) return illegalAt(whole + 1);
  if (rest == 3 && (tail & 0xFF)) return illegalAt(whole + 2);
  return out;
}

}  // namespace kap::auth
