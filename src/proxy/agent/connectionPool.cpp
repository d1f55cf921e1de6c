#include "proxy/agent/connectionPool.h"

#include <utility>

#include "common/logger/logger.h"

namespace kap::agent {

ConnectionPool::ConnectionPool(std::string socketPath, PoolOptions opts)
    : socketPath_(std::move(socketPath)), opts_(opts) {}

// Idle connections hold only a descriptor; destroying them closes it.
ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> NewConnectionPool(std::string socketPath, PoolOptions opts) {
  return std::make_shared<ConnectionPool>(std::move(socketPath), opts);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard lk(mu_);
  return pool_.size();
}

ConnectionPtr ConnectionPool::takeIdle() {
  std::lock_guard lk(mu_);
  if (pool_.empty()) return nullptr;
  // The most recently given back is the least likely to have outlived the age limit.
  ConnectionPtr c = std::move(pool_.back());
  pool_.pop_back();
  return c;
}

asio::awaitable<Result<ConnectionPtr>> ConnectionPool::createNewConnection() {
  auto c = co_await newAgentConnection(socketPath_, opts_.maxIdle, opts_.connectTimeout);
  if (!c) {
    Error e = c.error();
    co_return fail(wrap("failed to create new connection: " + e.text(), e));
  }
  co_return std::move(*c);
}

asio::awaitable<Result<ConnectionPtr>> ConnectionPool::GetConnection(http::ContextPtr ctx) {
  if (isClosed()) co_return fail(ErrPoolClosed);
  for (;;) {
    if (ctx->done()) co_return fail(ctx->err());
    if (auto d = ctx->deadline(); d && std::chrono::steady_clock::now() >= *d) {
      co_return fail(http::ErrDeadlineExceeded);
    }
    ConnectionPtr c = takeIdle();
    bool fresh = false;
    if (!c) {
      auto made = co_await createNewConnection();
      if (!made) co_return fail(made.error());
      c = std::move(*made);
      fresh = true;
    }
    // A fresh connection is used even under a tiny age limit, so that no limit can make this
    // loop connect forever.
    if (fresh || c->IsValid()) {
      c->Touch(ctx);
      co_return std::move(c);
    }
    c->Close();  // too old; its close error does not matter
  }
}

void ConnectionPool::ReleaseConnection(ConnectionPtr c) {
  if (!c) return;
  if (isClosed()) {
    // Not kept; closing it now rather than leaving the descriptor to the process's end.
    c->Close();
    return;
  }
  c->detach();
  if (!c->IsValid()) {
    CloseConnection(std::move(c));
    return;
  }
  std::lock_guard lk(mu_);
  pool_.push_back(std::move(c));
}

void ConnectionPool::CloseConnection(ConnectionPtr c) {
  if (!c) return;
  if (Error e = c->Close()) logger::Log().debugf("Error closing connection: {}", e.text());
}

void ConnectionPool::handleUsedConnection(ConnectionPtr c, bool reusable, bool succeeded) {
  if (!c) return;
  if (reusable && succeeded) {
    ReleaseConnection(std::move(c));
  } else {
    CloseConnection(std::move(c));
  }
}

Error ConnectionPool::Close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    doneRaised_.fetch_add(1);
  }
  return {};
}

}  // namespace kap::agent
