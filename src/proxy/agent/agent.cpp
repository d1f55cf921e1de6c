/*
 * Runs one request and reply with the agent on a connection borrowed from the pool. The deadline
 * and the token user are settled first, since the pool needs both to grant a connection; then the
 * request is encoded, written and its reply read on that connection. Every outcome after the grant
 * meets at one hand-back to the pool, and the result is noted in a single atomic that the status
 * query reads without a lock.
 */
#include "proxy/agent/agent.h"

#include <chrono>
#include <utility>

#include "common/base/strfmt.h"
#include "common/logger/logger.h"
#include "proxy/agent/agent_connection.h"
#include "proxy/auth/claims.h"

namespace kap::agent {

namespace asio = boost::asio;

AgentClient::AgentClient(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

std::shared_ptr<AgentClient> NewAgentClient(std::string socketPath, PoolOptions opts) {
  return std::make_shared<AgentClient>(NewConnectionPool(std::move(socketPath), opts));
}

std::shared_ptr<AgentClient> NewAgentClient(std::shared_ptr<ConnectionPool> pool) {
  return std::make_shared<AgentClient>(std::move(pool));
}

asio::awaitable<Result<std::optional<json::Object>>> AgentClient::ExecuteCommand(
    http::ContextPtr ctx, std::vector<std::string> command, json::Object params) {
  if (!ctx) ctx = http::Context::make();
  if (!ctx->deadline()) {
    // A caller's own deadline stays as it is, however near or far.
    ctx = ctx->withDeadline(std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                pool_->options().defaultDeadline));
  }
  // Each token user holds a bounded share of the agent's connections.
  std::string user;
  if (const auth::Claims* claims = auth::ClaimsFromContext(*ctx)) user = claims->Username;
  auto got = co_await pool_->GetConnection(ctx, std::move(user));
  if (!got) {
    // Getting no connection counts as a failed exchange too, so the status shows it although
    // nothing was sent.
    noteExchange(false);
    co_return fail(got.error());
  }
  ConnectionPtr conn = std::move(*got);

  Result<std::optional<json::Object>> result;
  bool succeeded = false;
  // Encoding happens with the connection already held, so a failure here must not return early: it
  // falls through to the hand-back below.
  auto line = encodeRequest(RPCRequest{std::move(command), std::move(params)});
  if (!line) {
    result = fail(wrapText(ErrAgentUnreachable, line.error()));
  } else {
    // The line carries the caller's parameters: bounded like every request-borne log text.
    if (auto& log = logger::Log(); log.enabled(logger::Level::Debug)) {
      log.debugf("RPC agent request: {}", logText(*line));
    }
    if (Error we = co_await conn->writeLine(*line)) {
      result = fail(wrapText(ErrAgentUnreachable, we));
    } else {
      result = co_await conn->ReadAsJsonWithEndline();
      if (!result) {
        result = fail(wrapText(ErrAgentUnreachable, result.error()));
      } else {
        // Set only once a reply has been decoded; a null reply counts as success.
        succeeded = true;
        auto& log = logger::Log();
        if (log.enabled(logger::Level::Debug)) {
          std::string text = *result ? json::write(json::Value(**result)) : std::string("null");
          log.debugf("RPC agent response: {}", text);
        }
      }
    }
  }
  pool_->handleUsedConnection(std::move(conn), true, succeeded);
  noteExchange(succeeded);
  co_return result;
}

void AgentClient::Close() { pool_->Close(); }

void AgentClient::noteExchange(bool answered) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The sign carries the outcome, so a reader can never pair one exchange's time with another's
  // result: 5000 means answered at 5000 ns, -5000 failed at that instant.
  lastExchangeNs_.store(answered ? ns : -ns, std::memory_order_relaxed);
}

std::optional<AgentClient::LastExchange> AgentClient::lastExchange() const {
  const int64_t ns = lastExchangeNs_.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns < 0 ? -ns : ns)));
  return LastExchange{at, ns > 0};
}

}  // namespace kap::agent
