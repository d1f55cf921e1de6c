// The agent's wire format: one compact JSON request line out, one JSON reply line back.
//
//   auto line = encodeRequest({{"malware", "read"}, params});  // {"command":[...],"params":{...}}
//   auto reply = decodeReply(replyLine);  // the object, std::nullopt for null, or an error
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/errors.h"
#include "common/json/json.h"
#include "proxy/agent/rpc_request.h"

namespace kap::agent {

extern const Error ErrMarshalRequest;     // "failed to marshal request"
extern const Error ErrUnmarshalResponse;  // "failed to unmarshal response"

// The request line without its line feed: compact, "command" before "params", params keys in
// ascending byte order. A number that JSON cannot hold (NaN, infinity) is ErrMarshalRequest.
Result<std::string> encodeRequest(const RPCRequest& req);
// Decodes one reply line (with or without its line feed): exactly one JSON value with optional
// white space around it. null gives nullopt; anything but an object is ErrUnmarshalResponse.
Result<std::optional<json::Object>> decodeReply(std::string_view line);

}  // namespace kap::agent
