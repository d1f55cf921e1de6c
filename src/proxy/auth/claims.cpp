/*
 * Storing and looking up claims go through one key type, so both reach the same entry.
 */
#include "proxy/auth/claims.h"

#include <utility>

namespace kap::auth {

http::ContextPtr WithClaims(const http::ContextPtr& ctx, Claims c) {
  return ctx->withValue<claimsKey>(std::move(c));
}

const Claims* ClaimsFromContext(const http::Context& ctx) { return ctx.value<claimsKey>(); }

}  // namespace kap::auth
