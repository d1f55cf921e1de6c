// The guards' decisions taken on a request head alone, so that the HTTP server reads no body of a
// request its guard will refuse.
#include <utility>

#include "proxy/auth/authenticator.h"
#include "proxy/auth/guards.h"

namespace kap::auth {

bool Authenticator::AdmitsBearer(http::Request& req) const {
  auto claims = ValidateRequest(req);
  if (!claims) return false;
  req.ctx = WithClaims(req.ctx, std::move(*claims));
  return true;
}

bool Authenticator::AdmitsKAIDToken(const http::Request& req) const {
  return ValidateKAIDToken(extractKAIDToken(req));
}

bool Authenticator::AdmitsAPIKey(const http::Request& req) const {
  return ValidateAPIKey(req.headers.get("X-API-Key"));
}

}  // namespace kap::auth
