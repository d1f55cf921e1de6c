// How the request guards of the Authenticator find the credential a request presents: the bearer
// token of the Authorization header, and the KAID token of X-Auth or Authorization. The guards
// themselves are members of the Authenticator (authenticator.h).
//
//   auto token = extractToken(req);       // Result<std::string>; "Bearer <token>", one blank
//   std::string kaid = extractKAIDToken(req);  // "" when none was presented
#pragma once

#include <string>

#include "common/base/errors.h"
#include "common/http/http.h"

namespace kap::auth {

// Fixed errors of the bearer-token extraction; compare with kap::is.
extern const Error ErrNoAuthHeader;       // "no authorization header"
extern const Error ErrInvalidAuthFormat;  // "invalid authorization format"

// The bearer token of the Authorization header.
Result<std::string> extractToken(const http::Request& req);
// The presented KAID token (X-Auth, else "Bearer <token>" in Authorization), or "".
std::string extractKAIDToken(const http::Request& req);

}  // namespace kap::auth
