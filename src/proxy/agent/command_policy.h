// The RPC command policy: binds every RPC request to its token's user and site and admits only
// allowlisted commands. Plain functions without I/O but logging; the RPC handler calls them and
// answers a refusal as plain text.
//
//   RPCRequest rec;
//   Refusal refused = DecodeRPCRequest(req.body, rec);
//   if (!refused) refused = AuthorizeRPCRequest(rec, auth::ClaimsFromContext(*req.ctx));
//   if (refused) http::writePlainError(w, refused.status, refused.message);
#pragma once

#include <string_view>

#include "proxy/agent/rpc_request.h"
#include "proxy/auth/claims.h"

namespace kap::agent {

// A refusal's status and plain-text body word ("INVALID_PARAMS" or "Unauthorized"); status 0
// (false) admits.
struct Refusal {
  int status = 0;
  std::string_view message;
  explicit operator bool() const { return status != 0; }
};

// Decodes the first JSON value of `body` into `out`. A body that is no such record is refused
// with 400 and logged at debug level.
Refusal DecodeRPCRequest(std::string_view body, RPCRequest& out);

// Applies the policy to a decoded record for the token's `claims` (nullptr when the bearer guard
// stored none). When admitted, `rec` holds what the agent is to receive: repeated keys reduced to
// their last occurrence, "user" and "site_search" set from the token where the command wants them.
Refusal AuthorizeRPCRequest(RPCRequest& rec, const auth::Claims* claims);

}  // namespace kap::agent
