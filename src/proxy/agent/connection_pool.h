// The pool of agent connections: reuse within the age limit, no retry, and a bound on what the
// agent is asked to hold. At most maxConnections connections exist at once (idle ones included);
// one token user holds at most maxPerUser of them at once. A request that finds none it may take
// waits, in order of arrival, until one is free, its caller goes away or its deadline passes;
// nothing reaches the agent for a request that stopped waiting.
//
//   auto pool = NewConnectionPool("/run/agent.sock", {.maxConnections = 64, .maxPerUser = 16});
//   auto c = co_await pool->GetConnection(ctx, "alice");  // may wait
//   ...                                                   // one exchange on *c
//   pool->handleUsedConnection(std::move(*c), true, ok);  // back idle, or closed
//
// The pool is shared by every worker thread and their io_contexts: its state is under one lock,
// and a waiting request is resumed on its own executor.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/errors.h"
#include "common/http/context.h"
#include "proxy/agent/admission.h"
#include "proxy/agent/agent_connection.h"

namespace kap::agent {

// Limits of a pool. The defaults are the service's; tests shorten them.
struct PoolOptions {
  std::chrono::nanoseconds maxIdle = std::chrono::seconds(10);  // age limit at take and give-back
  std::chrono::nanoseconds connectTimeout = kConnectTimeout;
  std::chrono::nanoseconds defaultDeadline = kDefaultDeadline;  // for requests without one
  size_t maxConnections = 64;                                   // busy and idle together
  size_t maxPerUser = 16;                                       // held by one token user at once
};

// A request that stopped waiting for a connection: its deadline passed or its caller went away.
// The error reads "no free agent connection: " and the cause.
extern const Error ErrNoFreeConnection;

using ConnectionPtr = std::unique_ptr<AgentConnection>;

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(std::string socketPath, PoolOptions opts = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection ready for one exchange (touched with ctx), held for `user` until it is given
  // back or destroyed; waits while none may be taken. Errors: ErrPoolClosed, the context's own
  // error when it had ended on entry or ended while the connection was being opened,
  // ErrNoFreeConnection when it ended while waiting, or the creation error of a failed
  // connection attempt. The caller's executor must run one handler at a time (an io_context run
  // by one thread, or a strand).
  boost::asio::awaitable<Result<ConnectionPtr>> GetConnection(http::ContextPtr ctx,
                                                              std::string user = {});
  // Back to the free list after a healthy exchange; closed instead when the pool is closed, the
  // connection outlived the age limit since it was handed out, or is not one of this pool's.
  void ReleaseConnection(ConnectionPtr c);
  // Closes for good; a close error is logged at debug level.
  void CloseConnection(ConnectionPtr c);
  // Releases when reusable and succeeded, closes otherwise; nothing for a null connection.
  void handleUsedConnection(ConnectionPtr c, bool reusable, bool succeeded);
  // A new connection, its error wrapped as "failed to create new connection: ...".
  boost::asio::awaitable<Result<ConnectionPtr>> createNewConnection();
  // Marks the pool closed; only the first call raises the stop signal, and waiting requests
  // fail with ErrPoolClosed. Idle connections stay until the pool is destroyed, unbound from the
  // executors they last ran on (which may go away first).
  Error Close();
  // A connection of this pool ended; `holder` is the user who held it, if anyone did. Called by
  // the connection's destructor.
  void connectionEnded(const std::string* holder);

  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  // How many times the stop signal was raised (0 or 1).
  int doneRaised() const { return doneRaised_.load(); }
  size_t idleCount() const;
  // Connections in all (idle, held, being opened), those `user` holds, and requests waiting.
  size_t openCount() const;
  size_t heldBy(std::string_view user) const;
  size_t waitingCount() const;
  const std::string& socketPath() const { return socketPath_; }
  const PoolOptions& options() const { return opts_; }

 private:
  friend class ContextWatch;
  // How a request's wait ended.
  enum class WaitEnd { Pending, Granted, Cancelled, Expired, Closed };
  struct Waiter;
  // A suspended request's completion handler, held by pointer: this Boost's handler wraps itself
  // anew on every move assignment instead of moving.
  using Resume = std::unique_ptr<boost::asio::any_completion_handler<void()>>;
  // Requests to resume once the lock is released.
  struct Wake {
    std::shared_ptr<Waiter> waiter;
    Resume resume;
  };

  // `ctx` is shutting down: unbinds the idle connections bound to it, and drops the requests
  // waiting on it with their suspended frames.
  void forgetContext(boost::asio::execution_context& ctx);
  // Prefers a connection already bound to `ctx` (its socket needs no new registration), then an
  // unbound one, then one bound elsewhere; the most recently given back of its list. Under mu_.
  ConnectionPtr takeIdleLocked(boost::asio::execution_context* ctx);
  size_t idleCountLocked() const;
  // Has `ctx` tell this pool when it shuts down (once per context). Under mu_.
  void watchLocked(boost::asio::execution_context* ctx);
  // Hands a connection to a waiting request: an idle one, or the right to open one. Under mu_.
  void grantLocked(Waiter& w);
  // Lets waiting requests in while there is room for them. Under mu_.
  void dispatchLocked(std::vector<Wake>& wakes);
  static void wake(std::vector<Wake>& wakes);
  static void resumeOn(const boost::asio::any_io_executor& ex, Resume resume);
  // Waits for this request's turn: a granted connection (null: open one) or an error.
  boost::asio::awaitable<Result<ConnectionPtr>> waitForTurn(const http::ContextPtr& ctx,
                                                            const std::string& user,
                                                            const boost::asio::any_io_executor& ex);
  void queueOrResume(const std::shared_ptr<Waiter>& w, Resume resume);
  // Ends a wait that nothing has decided yet (cancellation, deadline).
  void endWait(Waiter& w, WaitEnd how);
  // A too old connection held by `user` leaves; its place passes to another idle connection,
  // returned, or to one the request opens (null).
  ConnectionPtr replaceStale(ConnectionPtr stale, boost::asio::execution_context* ctx,
                             const std::string& user);
  bool owns(AgentConnection& c) const;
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
  mutable std::mutex mu_;  // guards idle_, admission_ and watchedContexts_
  std::vector<IdleList> idle_;
  Admission admission_;
  // Contexts that will tell this pool when they shut down (see ContextWatch).
  std::vector<boost::asio::execution_context*> watchedContexts_;
  std::atomic<bool> closed_{false};
  std::atomic<int> doneRaised_{0};
};

std::shared_ptr<ConnectionPool> NewConnectionPool(std::string socketPath, PoolOptions opts = {});

}  // namespace kap::agent
