// One connection to the security agent's Unix socket, speaking the line protocol of protocol.h:
// one compact JSON request line out, one JSON reply line back, each under the exchange's
// deadline (deadline.h).
//
//   auto c = co_await newAgentConnection("/run/agent.sock", std::chrono::seconds(10));
//   if (!c) return fail(c.error());
//   (*c)->Touch(ctx);                                   // deadline, lastUsed
//   if (Error e = co_await (*c)->WriteAsJsonWithEndline(req)) ...
//   auto reply = co_await (*c)->ReadAsJsonWithEndline();  // nullopt for a JSON null reply
//
// A connection belongs to one caller at a time and has no lock of its own. Between exchanges it
// holds only its descriptor and its read-ahead bytes, so an idle connection is not tied to any
// io_context; the I/O objects are attached to the caller's executor for the exchange and
// detached afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/http/context.h"
#include "common/json/json.h"
#include "proxy/agent/deadline.h"
#include "proxy/agent/protocol.h"
#include "proxy/agent/rpc_request.h"

namespace kap::agent {

extern const Error ErrAgentUnreachable;  // "agent is unreachable"
extern const Error ErrBrokenConnection;  // "broken connection"
extern const Error ErrPoolClosed;        // "connection pool is closed"

// How long a connection attempt may take; it does not depend on the request that caused it.
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(5);
// The exchange deadline when the request context has none.
inline constexpr std::chrono::nanoseconds kDefaultDeadline = std::chrono::seconds(60);
// Size of one read from the socket; longer replies are gathered whole.
inline constexpr size_t kReadBufferSize = 4096;

class ConnectionPool;

class AgentConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of a connected stream socket descriptor.
  AgentConnection(int fd, std::string socketPath, std::chrono::nanoseconds maxIdle);
  ~AgentConnection();
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  // Closes the socket; returns the close error, if any. Safe to call twice.
  Error Close();
  // True while at most maxIdle has passed since lastUsed.
  bool IsValid() const;
  // Prepares one exchange: write and read deadlines from the context (or 60 s from now),
  // lastUsed = now. Only the deadline ends the exchange early; the context's cancellation does
  // not (the pool looks at it before handing the connection out).
  void Touch(const http::ContextPtr& ctx);
  // Encodes `value` and writes it as one line. Errors: ErrMarshalRequest or
  // ErrBrokenConnection, each followed by ": " and the cause.
  boost::asio::awaitable<Error> WriteAsJsonWithEndline(const RPCRequest& value);
  // Writes an already encoded request (without its line feed) as one line.
  boost::asio::awaitable<Error> writeLine(std::string_view encoded);
  // Reads up to the first line feed (no length limit; bytes after it stay buffered) and decodes
  // it. Errors: ErrBrokenConnection when the stream ends or fails first, ErrUnmarshalResponse.
  boost::asio::awaitable<Result<std::optional<json::Object>>> ReadAsJsonWithEndline();

  // Ends the exchange begun by Touch: drops the deadline, but keeps
  // the socket registered with the executor it last ran on, so the next exchange there costs no
  // registration. The pool calls this before keeping the connection idle.
  void park();
  // Like park, and also unbinds the socket from its executor. Needed before the executor's
  // io_context goes away while the connection lives on.
  void detach();
  // True when the deadline hit the last exchange (its socket may be shut down, even if the
  // reply had already arrived).
  bool cutShort() const;
  // True when the socket is bound to `ex` already.
  bool boundTo(const boost::asio::any_io_executor& ex) const;
  // The execution context the socket is bound to, or null.
  boost::asio::execution_context* boundContext() const;

  Clock::time_point lastUsed() const { return lastUsed_; }
  std::chrono::nanoseconds maxIdle() const { return maxIdle_; }
  Clock::time_point writeDeadline() const { return writeDeadline_; }
  Clock::time_point readDeadline() const { return readDeadline_; }
  // Bytes read ahead of the last reply and not yet consumed.
  size_t buffered() const { return rbuf_.size() - rpos_; }
  const std::string& socketPath() const { return socketPath_; }
  bool closed() const;

  // The pool's record of this connection (connection_pool.h): the pool whose limits it counts
  // against, told when the connection is destroyed wherever that happens, and the user holding
  // it between a hand-out and its return.
  struct PoolTie {
    std::weak_ptr<ConnectionPool> pool;
    const ConnectionPool* owner = nullptr;  // the same pool, compared without locking it
    std::string holder;
    bool held = false;
  };
  PoolTie& poolTie() { return tie_; }

 private:
  struct Shared;  // descriptor state shared with the deadline watcher
  struct Io;      // socket bound to the executor of the current exchange

  // The exchange's deadline has passed; `shared` is the connection's Shared state.
  static void expire(void* shared);
  void attach(const boost::asio::any_io_executor& ex);
  bool ensureDeadline(Clock::time_point deadline);
  void disarm();
  Error ioError(std::string_view op, const boost::system::error_code& ec) const;

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Io> io_;
  std::string socketPath_;
  std::string rbuf_;  // read-ahead bytes live in rbuf_[rpos_, size)
  size_t rpos_ = 0;
  Clock::time_point lastUsed_;
  std::chrono::nanoseconds maxIdle_;
  Clock::time_point writeDeadline_{};
  Clock::time_point readDeadline_{};
  bool deadlineArmed_ = false;
  DeadlineNode deadlineNode_;
  PoolTie tie_;
};

// Connects to `socketPath` within `connectTimeout` (measured from this call; cancelling a
// request does not cut it short). Errors by cause, each wrapping the system's error:
// "unix socket PATH does not exist: ...", "permission denied for unix socket PATH: ...",
// "failed to connect to unix socket PATH: ...".
boost::asio::awaitable<Result<std::unique_ptr<AgentConnection>>> newAgentConnection(
    std::string socketPath, std::chrono::nanoseconds maxIdle,
    std::chrono::nanoseconds connectTimeout = kConnectTimeout);

}  // namespace kap::agent
