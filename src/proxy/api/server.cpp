#include "proxy/api/server.h"

#include <array>
#include <utility>
#include <vector>

#include "proxy/agent/command_policy.h"
#include "proxy/api/logging.h"
#include "proxy/api/recovery.h"

namespace kap::api {

namespace asio = boost::asio;

namespace {

// The nine method words the router knows; any other word is refused outright.
constexpr std::array<std::string_view, 9> kStandardMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

bool isStandardMethod(std::string_view m) {
  for (auto s : kStandardMethods) {
    if (s == m) return true;
  }
  return false;
}

struct Route {
  std::string method;
  std::string path;
  http::Handler handler;
};

// Exact method and path matching over a handful of routes; a linear scan beats any map here.
struct RouteTable {
  std::vector<Route> routes;

  asio::awaitable<void> dispatch(http::Request& req, http::ResponseWriter& w) const {
    if (!isStandardMethod(req.method)) {
      w.writeHeader(405);
      co_return;
    }
    bool pathKnown = false;
    for (const auto& r : routes) {
      if (r.path != req.path) continue;
      pathKnown = true;
      if (r.method == req.method) {
        co_await r.handler(req, w);
        co_return;
      }
    }
    if (!pathKnown) {
      http::writePlainError(w, 404, "404 page not found");
      co_return;
    }
    for (const auto& r : routes) {
      if (r.path == req.path) w.header().add("Allow", r.method);
    }
    w.writeHeader(405);
  }
};

// Stands in for a route whose collaborator is missing, so the route fails loudly rather than
// pretending to work.
http::Handler unavailable() {
  return [](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    Server::sendError(w, 500, kErrCodeInternalError, "Internal server error");
    co_return;
  };
}

}  // namespace

Server::Server(std::shared_ptr<agent::AgentInterface> agent,
               std::shared_ptr<auth::Authenticator> auth,
               std::shared_ptr<mqtt::Publisher> mqttPublisher)
    : agent(std::move(agent)), auth(std::move(auth)), mqttPublisher(std::move(mqttPublisher)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<agent::AgentInterface> agent,
                                  std::shared_ptr<auth::Authenticator> auth,
                                  std::shared_ptr<mqtt::Publisher> mqttPublisher) {
  return std::make_shared<Server>(std::move(agent), std::move(auth), std::move(mqttPublisher));
}

http::Handler Server::Router() {
  // Owned by the handler when possible; a Server not made by NewServer must outlive it.
  std::shared_ptr<Server> keep = weak_from_this().lock();
  Server* self = this;
  auto bind = [keep,
               self](asio::awaitable<void> (Server::*fn)(http::Request&, http::ResponseWriter&)) {
    return http::Handler([keep, self, fn](http::Request& req, http::ResponseWriter& w) {
      return (self->*fn)(req, w);
    });
  };

  auto table = std::make_shared<RouteTable>();
  table->routes.push_back({"GET", "/health", bind(&Server::HealthHandler)});
  if (auth) {
    table->routes.push_back(
        {"POST", "/api/v1/token", auth->KAIDAuthMiddleware(bind(&Server::TokenHandler))});
    table->routes.push_back({"POST", "/api/v1/mqtt-publish",
                             auth->APIKeyMiddleware(bind(&Server::MQTTPublishHandler))});
    table->routes.push_back({"POST", "/api/v1/rpc", auth->Middleware(bind(&Server::RPCHandler))});
  } else {
    for (const char* p : {"/api/v1/token", "/api/v1/mqtt-publish", "/api/v1/rpc"}) {
      table->routes.push_back({"POST", p, unavailable()});
    }
  }

  http::Handler routing = [table](http::Request& req, http::ResponseWriter& w) {
    return table->dispatch(req, w);
  };
  return RecoverPanic(RequestResponseLogger(std::move(routing)));
}

}  // namespace kap::api
