// The agent client: runs one command on the security agent over a pooled connection.
//
//   auto client = NewAgentClient("/run/agent.sock");
//   auto reply = co_await client->ExecuteCommand(req.ctx, {"malware", "read"}, params);
//   // reply: the agent's object, std::nullopt for a null reply, or an error
//   client->Close();
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/http/context.h"
#include "common/json/json.h"
#include "proxy/agent/connection_pool.h"

namespace kap::agent {

// What the API server needs of the agent.
class AgentInterface {
 public:
  virtual ~AgentInterface() = default;
  // The reply object, std::nullopt for a JSON null reply, or an error.
  virtual boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      http::ContextPtr ctx, std::vector<std::string> command, json::Object params) = 0;
};

class AgentClient : public AgentInterface {
 public:
  explicit AgentClient(std::shared_ptr<ConnectionPool> pool);

  // One exchange on a pooled connection, under the context's deadline or, when it has none,
  // the pool's default deadline; the connection counts against the limit of the token user
  // whose claims the context carries (requests without claims share one limit). Pool errors
  // come back unchanged (ErrNoFreeConnection when no connection was free in time); a failed
  // exchange is ErrAgentUnreachable followed by ": " and the cause.
  boost::asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      http::ContextPtr ctx, std::vector<std::string> command, json::Object params) override;

  // Closes the pool; exchanges under way run to their end.
  void Close();

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

  // How the last exchange ended, for the service's status line: when, and whether the agent
  // answered. Nothing before the first exchange.
  struct LastExchange {
    std::chrono::system_clock::time_point at;
    bool answered = false;
  };
  std::optional<LastExchange> lastExchange() const;

 private:
  void noteExchange(bool answered);

  std::shared_ptr<ConnectionPool> pool_;
  // Nanoseconds since the epoch at the end of the last exchange, negated when it failed; 0 before
  // the first. One relaxed store per exchange.
  std::atomic<int64_t> lastExchangeNs_{0};
};

std::shared_ptr<AgentClient> NewAgentClient(std::string socketPath, PoolOptions opts = {});
std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool);

}  // namespace kap::agent
