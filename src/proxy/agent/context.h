// The RPC request record and the request-context entry that carries it from the command policy
// to the RPC handler.
#pragma once

#include <string>
#include <vector>

#include "common/http/context.h"
#include "common/json/json.h"

namespace kap::agent {

// The command words and parameters as decoded from the RPC body (JSON "command", "params").
struct RPCRequest {
  std::vector<std::string> Command;
  json::Object Params;
};

// Private tag: only this module stores the record.
struct RPCRequestkey {
  using type = RPCRequest;
};

// A derived context holding `r` under RPCRequestkey.
http::ContextPtr setRPCRequest(const http::ContextPtr& ctx, RPCRequest r);
// The record stored by the command policy; nullptr when none.
const RPCRequest* GetRPCRequest(const http::Context& ctx);

// The record in its default text form, e.g. {[malware read] map[path:/x user:u]}, as the caller's
// bytes: a log line takes it through logText, which escapes and bounds it.
std::string rpcRequestText(const RPCRequest& r);

}  // namespace kap::agent
