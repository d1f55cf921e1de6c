// The API server: the route table with its guards, the global middleware chain, the health
// endpoint and the writers of every JSON answer shape.
//
//   auto api = NewServer(agentClient, authenticator, publisher);
//   http::Server httpServer(api->Router());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/http.h"
#include "common/json/json.h"
#include "proxy/agent/agent.h"
#include "proxy/auth/authenticator.h"
#include "proxy/mqtt/publisher.h"

namespace kap::api {

namespace asio = boost::asio;

// Error-code words of the error envelope.
inline constexpr std::string_view ErrCodeInvalidParams = "INVALID_PARAMS";
inline constexpr std::string_view ErrCodeInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view ErrCodeAgentError = "AGENT_ERROR";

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

// The text that stands for an issued token's value in the debug response line.
inline constexpr std::string_view kTokenMask = "[REDACTED]";

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<agent::AgentInterface> agent, std::shared_ptr<auth::Authenticator> auth,
         std::shared_ptr<mqtt::Publisher> mqttPublisher);

  // The whole request handler: RecoverPanic, RequestResponseLogger, routing, guards, handlers.
  // The handler keeps this Server alive when it is owned by a shared_ptr (NewServer).
  http::Handler Router();

  asio::awaitable<void> HealthHandler(http::Request& req, http::ResponseWriter& w);
  asio::awaitable<void> TokenHandler(http::Request& req, http::ResponseWriter& w);
  asio::awaitable<void> RPCHandler(http::Request& req, http::ResponseWriter& w);
  asio::awaitable<void> MQTTPublishHandler(http::Request& req, http::ResponseWriter& w);

  // The error envelope under `status`.
  static void sendError(http::ResponseWriter& w, int status, std::string_view code,
                        std::string_view message);
  // The success envelope around `dataJSON` (one JSON value as text), status 200.
  static void sendSuccess(http::ResponseWriter& w, std::string_view dataJSON);
  // `json` itself as the whole body, status 200.
  static void sendResponse(http::ResponseWriter& w, std::string_view json);

  // Read-only after construction.
  const std::shared_ptr<agent::AgentInterface> agent;
  const std::shared_ptr<auth::Authenticator> auth;
  const std::shared_ptr<mqtt::Publisher> mqttPublisher;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<agent::AgentInterface> agent,
                                  std::shared_ptr<auth::Authenticator> auth,
                                  std::shared_ptr<mqtt::Publisher> mqttPublisher);

// The largest MQTT-publish body that is looked at; the record must end within it.
inline constexpr size_t kMaxStatusRecordBytes = 4096;

// Decodes a status record from the first kMaxStatusRecordBytes of `body`; exposed for tests and
// fuzzing. Errors when the body is not a record or the record does not end within the limit.
Result<mqtt::StatusRecord> decodeStatusRecord(std::string_view body);

// Replaces the value of every "token" member in a compact JSON text with kTokenMask.
std::string maskTokens(std::string_view json);

}  // namespace kap::api
