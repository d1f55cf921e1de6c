// Access tokens: HS256 JWTs that bind a user name to a site path. Signing, verification with one
// secret and the checks of the claims. A token verified lately on the same thread under the same
// secret skips decoding and the signature; its times and claims are checked on every use.
//
//   auto token = signToken(claims, secret);                   // Result<std::string>
//   auto claims = validateTokenWithSecret(*token, secret);    // Result<Claims>
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/errors.h"
#include "proxy/auth/claims.h"

namespace kap::auth {

// Fixed errors; compare with kap::is.
extern const Error ErrInvalidToken;       // "invalid token"
extern const Error ErrTokenExpired;       // "token expired"
extern const Error ErrInvalidUsername;    // "invalid characters in username"
extern const Error ErrSystemUsername;     // "system-account username is not permitted"
extern const Error ErrSitePathTraversal;  // "path traversal detected in site_path"
extern const Error ErrSitePathSensitive;  // "site_path resolves to a sensitive system path"
extern const Error ErrNoSigningSecret;    // "no signing secret loaded"

// Parses and verifies `token` with one secret at time `now`, then checks its claims.
Result<Claims> validateTokenWithSecret(std::string_view token, std::string_view secret,
                                       std::chrono::system_clock::time_point now);
Result<Claims> validateTokenWithSecret(std::string_view token, std::string_view secret);
Error validateClaims(const Claims& claims);
// The compact HS256 token for exp/username/site_path (empty members omitted).
Result<std::string> signToken(const Claims& claims, std::string_view secret);
// Length check, then a comparison whose time does not depend on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
// A token time: whole seconds since the Unix epoch, rounded down.
int64_t unixSeconds(std::chrono::system_clock::time_point t);

}  // namespace kap::auth
