#include "proxy/agent/connection_pool.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "common/logger/logger.h"

namespace kap::agent {

namespace asio = boost::asio;

// Idle connections stay bound to the io_context they last ran on (saving a registration per
// exchange), but an I/O object must never outlive its io_context. This service, one per
// io_context that has bound connections parked in a pool, unbinds them when that io_context
// shuts down: services shut down in reverse order of creation, and this one is created after
// the socket and timer services it relies on.
class BoundConnections : public asio::execution_context::service {
 public:
  using key_type = BoundConnections;
  static asio::execution_context::id id;

  explicit BoundConnections(asio::execution_context& ctx) : service(ctx) {}

  void watch(std::weak_ptr<ConnectionPool> pool) {
    std::lock_guard lk(mu_);
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lk(mu_);
      pools.swap(pools_);
    }
    for (auto& w : pools) {
      if (auto p = w.lock()) p->unbindFrom(context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

asio::execution_context::id BoundConnections::id;

ConnectionPool::ConnectionPool(std::string socketPath, PoolOptions opts)
    : socketPath_(std::move(socketPath)), opts_(opts) {
  startDeadlineWatcher();
}

// Idle connections hold only a descriptor; destroying them closes it.
ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> NewConnectionPool(std::string socketPath, PoolOptions opts) {
  return std::make_shared<ConnectionPool>(std::move(socketPath), opts);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : idle_) n += l.conns.size();
  return n;
}

ConnectionPool::IdleList& ConnectionPool::listFor(asio::execution_context* ctx) {
  for (auto& l : idle_)
    if (l.bound == ctx) return l;
  idle_.push_back(IdleList{ctx, {}});
  return idle_.back();
}

ConnectionPtr ConnectionPool::takeIdle(const asio::any_io_executor& ex) {
  asio::execution_context* want = &asio::query(ex, asio::execution::context);
  std::lock_guard lk(mu_);
  IdleList* pick = nullptr;
  for (auto& l : idle_) {
    if (l.conns.empty()) continue;
    if (l.bound == want) {
      pick = &l;
      break;
    }
    if (!pick || l.bound == nullptr) pick = &l;
  }
  if (!pick) return nullptr;
  ConnectionPtr c = std::move(pick->conns.back());
  pick->conns.pop_back();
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
    ConnectionPtr c = takeIdle(co_await asio::this_coro::executor);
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
  c->park();
  if (!c->IsValid() || c->cutShort()) {
    CloseConnection(std::move(c));
    return;
  }
  asio::execution_context* bound = c->boundContext();
  std::unique_lock lk(mu_);
  if (isClosed()) {  // closed meanwhile: Close() unbinds only what is in the pool
    lk.unlock();
    c->Close();
    return;
  }
  if (bound && std::find(watchedContexts_.begin(), watchedContexts_.end(), bound) ==
                   watchedContexts_.end()) {
    auto self = weak_from_this();
    if (self.expired()) {
      c->detach();  // not owned by a shared_ptr: nobody could unbind it later
    } else {
      asio::use_service<BoundConnections>(*bound).watch(std::move(self));
      watchedContexts_.push_back(bound);
    }
  }
  listFor(bound).conns.push_back(std::move(c));
}

void ConnectionPool::unbindFrom(asio::execution_context& ctx) {
  std::lock_guard lk(mu_);
  auto it =
      std::find_if(idle_.begin(), idle_.end(), [&](const IdleList& l) { return l.bound == &ctx; });
  if (it != idle_.end()) {
    std::vector<ConnectionPtr> conns = std::move(it->conns);
    idle_.erase(it);
    keepUnbound(std::move(conns));
  }
  std::erase(watchedContexts_, &ctx);
}

void ConnectionPool::keepUnbound(std::vector<ConnectionPtr> conns) {
  if (conns.empty()) return;
  auto& unbound = listFor(nullptr).conns;
  for (auto& c : conns) {
    c->detach();
    unbound.push_back(std::move(c));
  }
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
  std::lock_guard lk(mu_);
  std::vector<IdleList> lists = std::move(idle_);
  idle_.clear();
  for (auto& l : lists) keepUnbound(std::move(l.conns));
  return {};
}

}  // namespace kap::agent
