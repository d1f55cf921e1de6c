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
    Server::sendError(w, 500, ErrCodeInternalError, "Internal server error");
    co_return;
  };
}

}  // namespace

std::string ErrorResponse::toJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("status");
  w.string(Status);
  w.key("error");
  w.beginObject();
  w.key("code");
  w.string(Error.Code);
  w.key("message");
  w.string(Error.Message);
  if (!Error.RequestID.empty()) {
    w.key("request_id");
    w.string(Error.RequestID);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

std::string SuccessResponse::toJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("status");
  w.string(Status);
  w.key("data");
  w.raw(Data);
  w.endObject();
  return w.take();
}

std::string TokenResponse::toJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("token");
  w.string(Token);
  w.endObject();
  return w.take();
}

Server::Server(std::shared_ptr<agent::AgentInterface> agent,
               std::shared_ptr<auth::Authenticator> auth,
               std::shared_ptr<mqtt::Publisher> mqttPublisher)
    : agent(std::move(agent)), auth(std::move(auth)), mqttPublisher(std::move(mqttPublisher)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<agent::AgentInterface> agent,
                                  std::shared_ptr<auth::Authenticator> auth,
                                  std::shared_ptr<mqtt::Publisher> mqttPublisher) {
  return std::make_shared<Server>(std::move(agent), std::move(auth), std::move(mqttPublisher));
}

void Server::sendError(http::ResponseWriter& w, int status, std::string_view code,
                       std::string_view message) {
  ErrorResponse e;
  e.Error.Code = code;
  e.Error.Message = message;
  http::writeJSON(w, status, e.toJSON());
}

void Server::sendSuccess(http::ResponseWriter& w, std::string_view dataJSON) {
  SuccessResponse s;
  s.Data = dataJSON;
  http::writeJSON(w, 200, s.toJSON());
}

void Server::sendResponse(http::ResponseWriter& w, std::string_view json) {
  http::writeJSON(w, 200, json);
}

asio::awaitable<void> Server::HealthHandler(http::Request&, http::ResponseWriter& w) {
  http::writeJSON(w, 200, R"({"status":"ok"})");
  co_return;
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
