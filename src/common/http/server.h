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
#include "common/http/limits.h"
#include "common/http/listener.h"

namespace kap::http {

// The serving loop's result after shutdown: "http: Server closed".
extern const Error ErrServerClosed;

class Server {
 public:
  // threads == 0: one per core.
  // `admission`, when given, judges each request's head before its body is read (see Admission).
  explicit Server(Handler handler, unsigned threads = 0, Limits limits = {},
                  Admission admission = {});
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
