// The RPC request record: the command words and parameters decoded from an RPC body, checked by
// the command policy and written to the agent as one line.
//
//   RPCRequest rec{{"malware", "read"}, {{"path", json::Value("/home/a/x")}}};
//   rpcRequestText(rec);  // {[malware read] map[path:/home/a/x]}
#pragma once

#include <string>
#include <vector>

#include "common/json/json.h"

namespace kap::agent {

// The command words and parameters (JSON "command", "params"), in that order on the wire.
struct RPCRequest {
  std::vector<std::string> Command;
  json::Object Params;
};

// The record in its default text form, e.g. {[malware read] map[path:/x user:u]}, as the caller's
// bytes: a log line takes it through logText, which escapes and bounds it.
std::string rpcRequestText(const RPCRequest& r);

}  // namespace kap::agent
