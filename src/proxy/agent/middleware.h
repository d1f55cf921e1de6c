// The RPC command policy: the guard that binds every RPC request to its token's user and site
// and admits only allowlisted commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http/http.h"
#include "proxy/agent/context.h"
#include "proxy/auth/context.h"

namespace kap::agent {

// Decodes the body, applies the policy and, when admitted, hands the request on with the
// record in its context (GetRPCRequest); otherwise answers with a plain-text refusal.
http::Handler Middleware(http::Handler next);

// The policy's verdict on one body, without any I/O but logging.
struct PolicyResult {
  int status = 0;       // 0 when admitted, else the refusal status
  std::string message;  // refusal body word ("INVALID_PARAMS" or "Unauthorized")
  RPCRequest request;   // the (possibly rewritten) record when admitted
  bool admitted() const { return status == 0; }
};
// `claims` is the token's claims, or nullptr when the bearer guard stored none.
PolicyResult evaluatePolicy(std::string_view body, const auth::Claims* claims);

}  // namespace kap::agent
