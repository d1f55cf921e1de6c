// The JSON answer shapes of the API: the error envelope with its code words, the success
// envelope and the token data. The Server's sendError, sendSuccess and sendResponse write them.
//
//   ErrorResponse e;
//   e.Error.Code = kErrCodeInvalidParams;
//   e.Error.Message = "Username is required";
//   e.toJSON();
//   // {"status":"error","error":{"code":"INVALID_PARAMS","message":"Username is required"}}
#pragma once

#include <string>
#include <string_view>

namespace kap::api {

// Error-code words of the error envelope.
inline constexpr std::string_view kErrCodeInvalidParams = "INVALID_PARAMS";
inline constexpr std::string_view kErrCodeInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kErrCodeAgentError = "AGENT_ERROR";

// {"status":"error","error":{"code":...,"message":...}}; "request_id" only when set.
struct ErrorResponse {
  std::string Status = "error";
  struct Detail {
    std::string Code;
    std::string Message;
    std::string RequestID;
  } Error;
  std::string toJSON() const;
};

// {"status":"success","data":...}; `Data` is one JSON value as text.
struct SuccessResponse {
  std::string Status = "success";
  std::string Data = "null";
  std::string toJSON() const;
};

// {"token":...}, the data of a successful token answer.
struct TokenResponse {
  std::string Token;
  std::string toJSON() const;
};

}  // namespace kap::api
