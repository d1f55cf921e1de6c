// The API server: the route table with its guards, the global middleware chain, the health
// endpoint and the writers of every JSON answer shape. server.cpp builds it and its router; the
// endpoint handlers are in handlers.cpp, the answer writers in responses.cpp.
//
//   auto api = NewServer(agentClient, authenticator, publisher);
//   http::Server httpServer(api->Router(), 0, limits, api->Admission());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/http.h"
#include "common/json/json.h"
#include "proxy/agent/agent.h"
#include "proxy/api/responses.h"
#include "proxy/auth/authenticator.h"
#include "proxy/mqtt/publisher.h"

namespace kap::api {

struct RouteTable;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<agent::AgentInterface> agent, std::shared_ptr<auth::Authenticator> auth,
         std::shared_ptr<mqtt::Publisher> mqttPublisher);

  // The whole request handler: RecoverPanic, RequestResponseLogger, routing, guards, handlers.
  // The handler keeps this Server alive when it is owned by a shared_ptr (NewServer).
  http::Handler Router();
  // What the HTTP server asks on a request's head: whether its body is worth reading (a route
  // exists and its guard lets the head through). Shares Router()'s route table.
  http::Admission Admission();

  boost::asio::awaitable<void> HealthHandler(http::Request& req, http::ResponseWriter& w);
  boost::asio::awaitable<void> TokenHandler(http::Request& req, http::ResponseWriter& w);
  boost::asio::awaitable<void> RPCHandler(http::Request& req, http::ResponseWriter& w);
  boost::asio::awaitable<void> MQTTPublishHandler(http::Request& req, http::ResponseWriter& w);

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

 private:
  // The route table behind Router() and Admission(), built on first use.
  std::shared_ptr<const RouteTable> routes();
  std::shared_ptr<const RouteTable> buildRoutes();
  // Held weakly: the table's handlers keep this Server alive, and the handlers that Router() and
  // Admission() return keep the table; both share it while either lives.
  std::mutex routesMu_;
  std::weak_ptr<const RouteTable> routes_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<agent::AgentInterface> agent,
                                  std::shared_ptr<auth::Authenticator> auth,
                                  std::shared_ptr<mqtt::Publisher> mqttPublisher);

}  // namespace kap::api
