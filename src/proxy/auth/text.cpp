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
  if (c == kInvalidRune || start + len != end) {
    c = kInvalidRune;
    return end - 1;
  }
  return start;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    char32_t c = decodeUtf8(s, begin, len);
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
  for (size_t i = 0; i < in.size(); ++i) {
    if (kDecode[static_cast<unsigned char>(in[i])] < 0) {
      return fail(newError(fmt::format("illegal base64 data at input byte {}", i)));
    }
  }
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
    if (v & 0xFFFF)
      return fail(newError(fmt::format("illegal base64 data at input byte {}", i + 1)));
    out += static_cast<char>(v >> 16);
  } else if (rest == 3) {
    uint32_t v = (d(i) << 18) | (d(i + 1) << 12) | (d(i + 2) << 6);
    if (v & 0xFF) return fail(newError(fmt::format("illegal base64 data at input byte {}", i + 2)));
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  return out;
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(newError(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(newError(fmt::format("read {}: {}", path, std::strerror(err))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kap::auth
