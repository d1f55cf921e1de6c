#include "proxy/api/server.h"

#include <array>
#include <functional>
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

}  // namespace

struct Route {
  std::string method;
  std::string path;
  http::Handler handler;
  // The route's guard judged on the request head; none reads every body.
  std::function<bool(http::Request&)> admits;
};

// Exact method and path matching over a handful of routes; a linear scan beats any map here.
struct RouteTable {
  std::vector<Route> routes;

  // The route for the request's method and path; nullptr when none (`pathKnown` says whether
  // another method has one).
  const Route* find(const http::Request& req, bool& pathKnown) const {
    pathKnown = false;
    for (const auto& r : routes) {
      if (r.path != req.path) continue;
      pathKnown = true;
      if (r.method == req.method) return &r;
    }
    return nullptr;
  }

  // A body is read only for a route whose guard lets the request's head through. The route found
  // is left in the request, so that dispatch need not look for it again.
  bool admit(http::Request& req) const {
    if (!isStandardMethod(req.method)) return false;
    bool pathKnown;
    const Route* r = find(req, pathKnown);
    req.admittedTo = r;
    return r && (!r->admits || r->admits(req));
  }

  // The route admit() found for this request in this table, if any.
  const Route* admitted(const http::Request& req) const {
    const auto* r = static_cast<const Route*>(req.admittedTo);
    const bool mine =
        std::less_equal<>{}(routes.data(), r) && std::less<>{}(r, routes.data() + routes.size());
    return mine ? r : nullptr;
  }

  asio::awaitable<void> dispatch(http::Request& req, http::ResponseWriter& w) const {
    if (const Route* r = admitted(req)) {
      co_await r->handler(req, w);
      co_return;
    }
    if (!isStandardMethod(req.method)) {
      w.writeHeader(405);
      co_return;
    }
    bool pathKnown;
    if (const Route* r = find(req, pathKnown)) {
      co_await r->handler(req, w);
      co_return;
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

namespace {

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

std::shared_ptr<const RouteTable> Server::routes() {
  std::lock_guard lock(routesMu_);
  if (auto table = routes_.lock()) return table;
  auto table = buildRoutes();
  routes_ = table;
  return table;
}

std::shared_ptr<const RouteTable> Server::buildRoutes() {
  // Owned by the handlers when possible; a Server not made by NewServer must outlive them.
  std::shared_ptr<Server> keep = weak_from_this().lock();
  Server* self = this;
  auto bind = [keep,
               self](asio::awaitable<void> (Server::*fn)(http::Request&, http::ResponseWriter&)) {
    return http::Handler([keep, self, fn](http::Request& req, http::ResponseWriter& w) {
      return (self->*fn)(req, w);
    });
  };

  auto table = std::make_shared<RouteTable>();
  table->routes.push_back({"GET", "/health", bind(&Server::HealthHandler), nullptr});
  if (auth) {
    const auth::Authenticator* a = auth.get();
    table->routes.push_back({"POST", "/api/v1/token",
                             auth->KAIDAuthMiddleware(bind(&Server::TokenHandler)),
                             [a](http::Request& req) { return a->AdmitsKAIDToken(req); }});
    table->routes.push_back({"POST", "/api/v1/mqtt-publish",
                             auth->APIKeyMiddleware(bind(&Server::MQTTPublishHandler)),
                             [a](http::Request& req) { return a->AdmitsAPIKey(req); }});
    table->routes.push_back({"POST", "/api/v1/rpc", auth->Middleware(bind(&Server::RPCHandler)),
                             [a](http::Request& req) { return a->AdmitsBearer(req); }});
  } else {
    // The answer is a 500 whatever the body holds.
    for (const char* p : {"/api/v1/token", "/api/v1/mqtt-publish", "/api/v1/rpc"}) {
      table->routes.push_back({"POST", p, unavailable(), [](http::Request&) { return false; }});
    }
  }
  return table;
}

http::Handler Server::Router() {
  std::shared_ptr<const RouteTable> table = routes();
  http::Handler routing = [table](http::Request& req, http::ResponseWriter& w) {
    return table->dispatch(req, w);
  };
  return RecoverPanic(RequestResponseLogger(std::move(routing)));
}

http::Admission Server::Admission() {
  std::shared_ptr<const RouteTable> table = routes();
  return [table](http::Request& head) { return table->admit(head); };
}

}  // namespace kap::api
