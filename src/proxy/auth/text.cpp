/*
 * Converts between raw bytes and unpadded base64url text. Both directions rest on kAlphabet, from
 * which the decode table is derived, so they cannot drift apart. The decoder is strict: padding,
 * line breaks and non-zero leftover bits are errors, so a byte string has just one accepted
 * spelling.
 */
#include "proxy/auth/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/base/strfmt.h"

namespace kap::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Entries outside the alphabet stay -1, which the decoder tests for.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64urlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Missing bits are filled with zeros: the single byte "M" (0x4D) becomes 010011 and 010000,
  // written "TQ".
  if (in.size() - i == 1) {
    uint32_t v = u(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64urlDecode(std::string_view in) {
  // The whole input is checked first, so the lookups below never meet a -1.
  for (size_t i = 0; i < in.size(); ++i) {
    if (kDecode[static_cast<unsigned char>(in[i])] < 0) {
      return fail(newError(fmt::format("illegal base64 data at input byte {}", i)));
    }
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) {
    return fail(newError(fmt::format("illegal base64 data at input byte {}", in.size() - 1)));
  }
  std::string out;
  out.reserve(in.size() * 3 / 4);
  auto d = [&](size_t k) {
    return static_cast<uint32_t>(kDecode[static_cast<unsigned char>(in[k])]);
  };
  size_t i = 0;
  for (; i + 4 <= in.size(); i += 4) {
    uint32_t v = (d(i) << 18) | (d(i + 1) << 12) | (d(i + 2) << 6) | d(i + 3);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
  size_t rest = in.size() - i;
  if (rest == 2) {
    uint32_t v = (d(i) << 18) | (d(i + 1) << 12);
    // Two characters hold 12 bits, of which the last 4 must be zero: "TQ" decodes to "M", while
    // "TR" leaves a bit set and is refused at byte 1.
    if (v & 0xFFFF)
      return fail(newError(fmt::format("illegal base64 data at input byte {}", i + 1)));
    out += static_cast<char>(v >> 16);
  } else if (rest == 3) {
    uint32_t v = (d(i) << 18) | (d(i + 1) << 12) | (d(i + 2) << 6);
    // Here 18 bits carry two bytes, so the last 2 must be zero.
    if (v & 0xFF) return fail(newError(fmt::format("illegal base64 data at input byte {}", i + 2)));
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

}  // namespace kap::auth
