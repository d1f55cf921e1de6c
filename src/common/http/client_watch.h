// The client-gone watch: while a handler runs, notices a client that closed its side of the
// connection and cancels the request context, so that work on its behalf can stop. The socket is
// looked at once when the work first asks about cancellation; a readiness wait is armed only for
// work still running after kWatchDelay.
//
//   WatchQueue watches{ioc};                     // one per worker thread
//   deferWatch(watches, watch, watch->generation);  // arm a readiness wait after kWatchDelay
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/http/context.h"
#include "common/http/socket.h"

namespace kap::http::detail {

struct WatchQueue;

// Client-gone watch of one connection; shared with the pending wait's completion handler,
// which can outlive the session frame. The request's context starts it (with the request's
// generation) when its work first asks about cancellation.
struct Watch final : Watcher, std::enable_shared_from_this<Watch> {
  Watch(asio::io_context& c, WatchQueue& q) : ioc(c), queue(q) {}
  // Sent to the worker's thread: looks at the client once, and defers a readiness wait while
  // the client is quiet.
  void startWatching(uint64_t gen) override;

  asio::io_context& ioc;  // the worker's
  WatchQueue& queue;      // the worker's
  uint64_t generation = 0;
  bool active = false;
  bool armed = false;  // the client was looked at for the current request
  ContextPtr ctx;
  Socket* sock = nullptr;  // the session's; used only while `active`
};

// A watch that waits its turn: readiness waits are armed only for requests still running after
// kWatchDelay.
struct DeferredWatch {
  std::shared_ptr<Watch> watch;
  uint64_t generation;
  std::chrono::steady_clock::time_point since;
};

// Arming a readiness wait costs system calls and, once the request is over, a stale completion;
// most handlers are done long before a departed client would matter, so the wait is armed only
// for work that is still running after this long.
constexpr auto kWatchDelay = std::chrono::milliseconds(10);

// The watches of one worker that wait for kWatchDelay, and the tick that arms them; used on the
// worker's thread only.
struct WatchQueue {
  explicit WatchQueue(asio::io_context& ioc) : tick(ioc) {}
  std::vector<DeferredWatch> deferred;
  asio::steady_timer tick;
  bool tickRunning = false;
};

// Watches the socket while a handler runs: a readable socket with nothing to read means the
// client closed its side, and the request context is cancelled so work on its behalf can stop.
void armWatch(Socket& sock, const std::shared_ptr<Watch>& watch, uint64_t gen);

// Runs while watches wait: arms those whose request outlasted the delay, drops those whose
// request has ended, and stops once none is left.
void startWatchTick(WatchQueue& q);

// Queues `watch` to be armed once its request has run kWatchDelay.
inline void deferWatch(WatchQueue& q, std::shared_ptr<Watch> watch, uint64_t gen) {
  q.deferred.push_back({std::move(watch), gen, std::chrono::steady_clock::now()});
  if (!q.tickRunning) {
    q.tickRunning = true;
    startWatchTick(q);
  }
}

}  // namespace kap::http::detail
