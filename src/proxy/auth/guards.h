// How the request guards of the Authenticator are made and how they find the credential a
// request presents: the bearer token of the Authorization header, and the KAID token of X-Auth or
// Authorization. The guards themselves are members of the Authenticator (authenticator.h), each a
// rule turned into a guard by makeGuard.
//
//   auto token = extractToken(req);       // Result<std::string>; "Bearer <token>", one blank
//   std::string kaid = extractKAIDToken(req);  // "" when none was presented
//   http::Handler guarded = makeGuard(CredentialKind::APIKey, &summary,
//       [](http::Request& r) -> std::optional<std::string> {
//         if (ok(r)) return std::nullopt;  // admitted
//         return "invalid or missing api key";
//       }, next);
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/base/errors.h"
#include "common/http/http.h"
#include "proxy/auth/refusal_summary.h"

namespace kap::auth {

// A guard's rule: admits a request (nullopt; it may add to the request, as the bearer rule adds
// the claims to its context) or refuses it with the message of the 401 answer.
using GuardRule = std::function<std::optional<std::string>(http::Request&)>;

// The guard a rule makes: a handler that answers each request `rule` refuses with the plain-text
// rejection (401, the rule's message), counts the refusal under `kind` in `refusals` (when not
// null) and never calls `next` for it; every other request goes on to `next`.
http::Handler makeGuard(CredentialKind kind, RefusalSummary* refusals, GuardRule rule,
                        http::Handler next);

// Fixed errors of the bearer-token extraction; compare with kap::is.
extern const Error ErrNoAuthHeader;       // "no authorization header"
extern const Error ErrInvalidAuthFormat;  // "invalid authorization format"

// The bearer token of the Authorization header.
Result<std::string> extractToken(const http::Request& req);
// The presented KAID token (X-Auth, else "Bearer <token>" in Authorization), or "".
std::string extractKAIDToken(const http::Request& req);

}  // namespace kap::auth
