// What one connection may cost the HTTP server, with the defaults the whole service uses: the
// server fills in a limit left at zero or below from here, and the service's configuration starts
// from the same record, so a limit and its default are written once.
//
//   Limits limits;                                 // every default
//   limits.idleTimeout = std::chrono::seconds(5);
//   Server srv(handler, 0, limits);
#pragma once

#include <chrono>
#include <cstdint>

namespace kap::http {

// The largest request body, and how long the server waits for a caller. Waits on the handler (an
// agent command in progress) are never cut by these. A non-positive value stands for its default.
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

  // What the server holds in total.
  // Client connections open at once. At the budget the idle kept-alive connections are closed,
  // oldest first, to make room; with none idle, no connection is accepted until one ends.
  uint64_t maxConnections = 4096;
  // Above four fifths of maxConnections, the waits for a request head and for an idle
  // connection's next request are cut to this, for the connections waiting and the new ones;
  // the usual waits hold again below three fifths.
  std::chrono::nanoseconds pressureTimeout = std::chrono::seconds(5);
  // Request-body bytes held at once over all connections: a body that would pass it is refused
  // with 503 and Retry-After.
  uint64_t maxBodyBuffer = uint64_t{64} << 20;
};

}  // namespace kap::http
