#include "proxy/auth/token.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "common/json/json.h"
#include "proxy/auth/base64url.h"
#include "proxy/auth/policy.h"

namespace kap::auth {

const Error ErrInvalidToken = newError("invalid token");
const Error ErrTokenExpired = newError("token expired");
const Error ErrInvalidUsername = newError("invalid characters in username");
const Error ErrSystemUsername = newError("system-account username is not permitted");
const Error ErrSitePathTraversal = newError("path traversal detected in site_path");
const Error ErrSitePathSensitive = newError("site_path resolves to a sensitive system path");
const Error ErrNoSigningSecret = newError("no signing secret loaded");

namespace {

using Mac = std::array<unsigned char, 32>;

// base64url of {"alg":"HS256","typ":"JWT"}: every token we issue starts with it.
const std::string kHeaderSegment = base64urlEncode(R"({"alg":"HS256","typ":"JWT"})");

// Every algorithm name a JWS header may carry; only HS256 gets a key.
bool isKnownAlgorithm(std::string_view alg) {
  static constexpr std::string_view kKnownAlgorithms[] = {
      "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
      "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none",
  };
  for (std::string_view k : kKnownAlgorithms) {
    if (k == alg) return true;
  }
  return false;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);  // fetched once, kept for the run
  return mac;
}

// Keyed HMAC contexts of the last two secrets used on this thread (the current and the old one):
// re-initialising a keyed context skips the key set-up and the digest lookup on every request.
class MacCache {
 public:
  ~MacCache() {
    for (Slot& s : slots_) EVP_MAC_CTX_free(s.ctx);
  }
  // A context ready for update, or nullptr.
  EVP_MAC_CTX* get(std::string_view key) {
    for (Slot& s : slots_) {
      if (s.ctx != nullptr && s.key == key) {
        if (EVP_MAC_init(s.ctx, nullptr, 0, nullptr) == 1) return s.ctx;
        EVP_MAC_CTX_free(s.ctx);
        s.ctx = nullptr;
        return nullptr;
      }
    }
    EVP_MAC* alg = hmacAlgorithm();
    if (alg == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
    if (ctx == nullptr) return nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) !=
        1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    Slot& victim = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    EVP_MAC_CTX_free(victim.ctx);
    victim.key.assign(key);
    victim.ctx = ctx;
    return ctx;
  }

 private:
  struct Slot {
    std::string key;
    EVP_MAC_CTX* ctx = nullptr;
  };
  std::array<Slot, 2> slots_;
  size_t next_ = 0;
};

Result<Mac> hmacSha256(std::string_view key, std::string_view data) {
  thread_local MacCache cache;
  EVP_MAC_CTX* ctx = cache.get(key);
  if (ctx == nullptr) return fail(newError("cannot set up HMAC-SHA256"));
  Mac out{};
  size_t len = 0;
  bool ok =
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  if (!ok) return fail(newError("HMAC-SHA256 computation failed"));
  return out;
}

// Tokens whose signature this thread verified lately, with the claims they carry. A client sends
// the same token with request after request, and what its bytes say under one secret never
// changes: only decoding and the signature are skipped for a token found here, while the time
// checks and the claim checks run on every request. A token is found only when it equals a
// verified one byte for byte (compared in constant time, so a near miss takes as long as any
// other) under the same secret; a rotated secret finds nothing. Bounded: a few entries per
// thread, tokens of at most kMaxToken bytes.
class VerifiedTokens {
 public:
  static constexpr size_t kMaxToken = 2048;

  const Claims* find(std::string_view token, std::string_view secret) const {
    for (const Entry& e : entries_) {
      if (e.token.size() == token.size() && !e.token.empty() && e.secret == secret &&
          constantTimeEqual(e.token, token)) {
        return &e.claims;
      }
    }
    return nullptr;
  }
  void add(std::string_view token, std::string_view secret, const Claims& claims) {
    if (token.empty() || token.size() > kMaxToken) return;
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.token.assign(token);
    e.secret.assign(secret);
    e.claims = claims;
  }

 private:
  struct Entry {
    std::string token;
    std::string secret;
    Claims claims;
  };
  std::array<Entry, 4> entries_;
  size_t next_ = 0;
};

// Rounds down to a whole number (NaN stays NaN), without the maths library, which the service
// binary otherwise does not need.
double floorWhole(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;  // from 2^52 on, every double is whole
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t > x ? t - 1 : t;
}

// A NumericDate: a JSON number of seconds; fractions round down, out-of-range values saturate.
Error readTime(const json::Value* v, std::string_view key, std::optional<int64_t>& out) {
  if (v == nullptr || v->isNull()) return {};
  if (!v->isNumber()) {
    return newError(fmt::format("{} must be a number, not {}", key, v->kind()));
  }
  double d = floorWhole(v->asDouble());
  constexpr double kLowest = static_cast<double>(std::numeric_limits<int64_t>::min());
  constexpr double kHighest = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (d <= kLowest)
    out = std::numeric_limits<int64_t>::min();
  else if (d >= kHighest)
    out = std::numeric_limits<int64_t>::max();
  else
    out = static_cast<int64_t>(d);
  return {};
}

Result<Claims> decodeClaims(std::string_view payload) {
  auto v = json::parseWhole(payload);
  if (!v) return fail(v.error());
  json::RecordReader r(*v);
  Claims c;
  r.field("iss", c.Issuer);
  r.field("sub", c.Subject);
  r.field("jti", c.ID);
  r.field("username", c.Username);
  r.field("site_path", c.SitePath);
  if (const json::Value* aud = r.member("aud"); aud != nullptr && aud->isString()) {
    c.Audience = {aud->asString()};
  } else {
    r.field("aud", c.Audience);
  }
  if (!r.ok()) return fail(r.error());
  for (auto [key, dst] : {std::pair{"exp", &c.ExpiresAt}, std::pair{"nbf", &c.NotBefore},
                          std::pair{"iat", &c.IssuedAt}}) {
    if (Error e = readTime(r.member(key), key, *dst)) return fail(e);
  }
  return c;
}

// "invalid token: <category>: <detail>[: <cause>]", reachable as ErrInvalidToken.
Failure invalid(std::string_view category, std::string_view detail, const Error& cause = {}) {
  std::string desc = fmt::format("{}: {}", category, detail);
  if (cause) desc += ": " + cause.text();
  return fail(wrapText(ErrInvalidToken, newError(std::move(desc))));
}

constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";

// The checks after the signature: a token is expired from the second named in exp on, and usable
// from the second in nbf on; then the claims themselves.
Result<Claims> checkTimesAndClaims(Claims claims, std::chrono::system_clock::time_point now) {
  const int64_t nowSec = unixSeconds(now);
  if (claims.ExpiresAt && nowSec >= *claims.ExpiresAt) return fail(ErrTokenExpired);
  if (claims.NotBefore && *claims.NotBefore > nowSec) {
    return fail(
        wrapText(ErrInvalidToken, newError("token has invalid claims: token is not valid yet")));
  }
  if (Error e = validateClaims(claims)) return fail(e);
  return claims;
}

}  // namespace

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Eight bytes at a time: the differences are gathered without a branch on the bytes' values,
// and the empty assembly statement keeps the compiler from ending the loop at the first one.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    asm volatile("" : "+r"(diff));
  }
  for (; i < n; ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

Result<std::string> signToken(const Claims& claims, std::string_view secret) {
  json::Writer w;
  w.beginObject();
  if (claims.ExpiresAt) {
    w.key("exp");
    w.integer(*claims.ExpiresAt);
  }
  if (!claims.Username.empty()) {
    w.key("username");
    w.string(claims.Username);
  }
  if (!claims.SitePath.empty()) {
    w.key("site_path");
    w.string(claims.SitePath);
  }
  w.endObject();
  std::string token = kHeaderSegment;
  token += '.';
  token += base64urlEncode(w.str());
  auto mac = hmacSha256(secret, token);
  if (!mac) return fail(mac.error());
  token += '.';
  token +=
      base64urlEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

Result<Claims> validateTokenWithSecret(std::string_view token, std::string_view secret) {
  return validateTokenWithSecret(token, secret, std::chrono::system_clock::now());
}

Result<Claims> validateTokenWithSecret(std::string_view token, std::string_view secret,
                                       std::chrono::system_clock::time_point now) {
  thread_local VerifiedTokens verified;
  if (const Claims* known = verified.find(token, secret)) return checkTimesAndClaims(*known, now);

  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == token.npos ? token.npos : token.find('.', dot1 + 1);
  if (dot2 == token.npos || token.find('.', dot2 + 1) != token.npos) {
    return invalid(kMalformed, "token contains an invalid number of segments");
  }
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signaturePart = token.substr(dot2 + 1);

  // The header of every token we issue is one fixed text, which passes every header check below:
  // only another header is decoded and checked.
  const bool issuedHeader = headerPart == kHeaderSegment;
  Result<json::Value> header = json::Value();
  if (!issuedHeader) {
    auto headerBytes = base64urlDecode(headerPart);
    if (!headerBytes)
      return invalid(kMalformed, "could not base64 decode header", headerBytes.error());
    header = json::parseWhole(*headerBytes);
    if (!header) return invalid(kMalformed, "could not JSON decode header", header.error());
    if (!header->isObject()) {
      return invalid(kMalformed, "could not JSON decode header",
                     newError(fmt::format("header is a JSON {}, not an object", header->kind())));
    }
  }

  auto claimsBytes = base64urlDecode(claimsPart);
  if (!claimsBytes)
    return invalid(kMalformed, "could not base64 decode claim", claimsBytes.error());
  auto claims = decodeClaims(*claimsBytes);
  if (!claims) return invalid(kMalformed, "could not JSON decode claim", claims.error());

  if (!issuedHeader) {
    const json::Value* alg = json::find(header->asObject(), "alg");
    if (alg == nullptr || !alg->isString()) {
      return invalid(kUnverifiable, "signing method (alg) is unspecified");
    }
    if (!isKnownAlgorithm(alg->asString())) {
      return invalid(kUnverifiable, "signing method (alg) is unavailable");
    }
    if (alg->asString() != "HS256") {
      return invalid(kUnverifiable, "error while executing keyfunc",
                     newError(fmt::format("unexpected signing method: {}", alg->asString())));
    }
  }

  auto signature = base64urlDecode(signaturePart);
  if (!signature)
    return invalid(kMalformed, "could not base64 decode signature", signature.error());
  auto expected = hmacSha256(secret, token.substr(0, dot2));
  if (!expected) return invalid("token signature is invalid", expected.error().text());
  if (!constantTimeEqual(
          *signature,
          std::string_view(reinterpret_cast<const char*>(expected->data()), expected->size()))) {
    return invalid("token signature is invalid", "signature is invalid");
  }
  verified.add(token, secret, *claims);
  return checkTimesAndClaims(std::move(*claims), now);
}

Error validateClaims(const Claims& claims) {
  if (!IsValidUsername(claims.Username)) return ErrInvalidUsername;
  if (containsPathTraversal(claims.SitePath)) return ErrSitePathTraversal;
  return {};
}

}  // namespace kap::auth
