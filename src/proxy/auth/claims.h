// Access-token claims and the request-context entry that carries them past the bearer guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/http/context.h"

namespace kap::auth {

// The claims of an access token. Registered claims are omitted from the JSON when empty; times
// are whole seconds since the Unix epoch (fractions are rounded down when read).
struct Claims {
  std::optional<int64_t> ExpiresAt, NotBefore, IssuedAt;  // "exp", "nbf", "iat"
  std::string Issuer, Subject, ID;                        // "iss", "sub", "jti"
  std::vector<std::string> Audience;                      // "aud": list, or a single text
  std::string Username;                                   // "username"
  std::string SitePath;                                   // "site_path"

  std::optional<int64_t> GetExpirationTime() const { return ExpiresAt; }
  std::optional<int64_t> GetNotBefore() const { return NotBefore; }
  std::optional<int64_t> GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  const std::string& GetSubject() const { return Subject; }
  const std::vector<std::string>& GetAudience() const { return Audience; }
};

// Private tag: no other module can reach (or overwrite) the claims entry.
struct claimsKey {
  using type = Claims;
};

// A derived context holding `c` under claimsKey.
http::ContextPtr WithClaims(const http::ContextPtr& ctx, Claims c);
// The claims stored by the bearer guard; nullptr when none.
const Claims* ClaimsFromContext(const http::Context& ctx);

}  // namespace kap::auth
