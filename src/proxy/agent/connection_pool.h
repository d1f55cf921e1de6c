// The pool of idle agent connections: reuse within the age limit, no retry, no size bound.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/http/context.h"
#include "proxy/agent/agent_connection.h"

namespace kap::agent {

// Limits of a pool. The defaults are the service's; tests shorten them.
struct PoolOptions {
  std::chrono::nanoseconds maxIdle = std::chrono::seconds(10);  // age limit at take and give-back
  std::chrono::nanoseconds connectTimeout = kConnectTimeout;
  std::chrono::nanoseconds defaultDeadline = kDefaultDeadline;  // for requests without one
};

using ConnectionPtr = std::unique_ptr<AgentConnection>;

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(std::string socketPath, PoolOptions opts = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection ready for one exchange (touched with ctx). Errors: ErrPoolClosed, the
  // context's own error when it ended, or the creation error of a failed connection attempt.
  boost::asio::awaitable<Result<ConnectionPtr>> GetConnection(http::ContextPtr ctx);
  // Back to the free list after a healthy exchange; closed instead when the pool is closed or
  // the connection outlived the age limit since it was handed out.
  void ReleaseConnection(ConnectionPtr c);
  // Closes for good; a close error is logged at debug level.
  void CloseConnection(ConnectionPtr c);
  // Releases when reusable and succeeded, closes otherwise; nothing for a null connection.
  void handleUsedConnection(ConnectionPtr c, bool reusable, bool succeeded);
  // A new connection, its error wrapped as "failed to create new connection: ...".
  boost::asio::awaitable<Result<ConnectionPtr>> createNewConnection();
  // Marks the pool closed; only the first call raises the stop signal. Idle connections stay
  // until the pool is destroyed, unbound from the executors they last ran on (which may go away
  // first).
  Error Close();

  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  // How many times the stop signal was raised (0 or 1).
  int doneRaised() const { return doneRaised_.load(); }
  size_t idleCount() const;
  const std::string& socketPath() const { return socketPath_; }
  const PoolOptions& options() const { return opts_; }

 private:
  friend class BoundConnections;
  // Unbinds the idle connections bound to `ctx`, which is shutting down.
  void unbindFrom(boost::asio::execution_context& ctx);
  // Prefers a connection already bound to `ex` (its socket needs no new registration), then an
  // unbound one, then one bound elsewhere; the most recently given back of its list.
  ConnectionPtr takeIdle(const boost::asio::any_io_executor& ex);
  // Idle connections grouped by the io_context their socket is registered with, so that a
  // request takes one it can use without moving a registration between threads.
  struct IdleList {
    boost::asio::execution_context* bound = nullptr;  // null: unbound
    std::vector<ConnectionPtr> conns;                 // in give-back order
  };
  // The idle list of connections bound to `ctx`, created when missing. Under mu_.
  IdleList& listFor(boost::asio::execution_context* ctx);
  // Unbinds `conns` and adds them to the unbound list. Under mu_.
  void keepUnbound(std::vector<ConnectionPtr> conns);

  std::string socketPath_;
  PoolOptions opts_;
  mutable std::mutex mu_;  // guards idle_ and watchedContexts_
  std::vector<IdleList> idle_;
  // Contexts that will tell this pool when they shut down (see BoundConnections).
  std::vector<boost::asio::execution_context*> watchedContexts_;
  std::atomic<bool> closed_{false};
  std::atomic<int> doneRaised_{0};
};

std::shared_ptr<ConnectionPool> NewConnectionPool(std::string socketPath, PoolOptions opts = {});

}  // namespace kap::agent
