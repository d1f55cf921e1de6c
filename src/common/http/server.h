// The HTTP/1.1 server: one coroutine per connection on a small thread pool, requests read whole,
// client-gone cancellation of the request context, graceful shutdown under a deadline.
//
//   auto l = listenTCP("127.0.0.1:11234");        // or adoptListener(fd) for an inherited socket
//   Server srv(handler);
//   std::thread t([&] { Error e = srv.serve(std::move(*l)); });
//   ...
//   Error e = srv.shutdown(std::chrono::seconds(10));  // ErrDeadlineExceeded when it outlasts
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/base/errors.h"
#include "common/http/http.h"
#include "common/http/listener.h"

namespace kap::http {

// The serving loop's result after shutdown: "http: Server closed".
extern const Error ErrServerClosed;

// What one connection may cost: the largest request body, and how long the server waits for a
// caller. Waits on the handler (an agent command in progress) are never cut by these. A
// non-positive value stands for its default.
struct Limits {
  // A larger declared body is refused with 413 before it is read; a chunked one as soon as it
  // grows past this.
  uint64_t maxBodyBytes = 1 << 20;
  // A request head must be complete this long after its first byte; the first request of a
  // connection, this long after the connection's start. Then 408, or a silent close when not a
  // byte of the request came.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(60);
  // A body must make progress at least this often, or 408.
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
  // A kept-alive connection waits this long for its next request, then closes silently.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // An answer the socket cannot take at once must make progress at least this often: a caller
  // that stops reading loses the connection (silently: the answer cannot be finished).
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(60);
};

class Server {
 public:
  // threads == 0: one per core.
  explicit Server(Handler handler, unsigned threads = 0, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown; returns ErrServerClosed after shutdown, another error on failure.
  Error serve(Listener listener);
  // Stops accepting, closes idle connections and waits for requests in progress, at most
  // `timeout`; returns ErrDeadlineExceeded when they outlast it. Safe before/without serve.
  Error shutdown(std::chrono::steady_clock::duration timeout);
  // Requests read so far (for spotting quiet periods; cheap to call).
  uint64_t requestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kap::http
