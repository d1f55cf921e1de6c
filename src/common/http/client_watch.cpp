/*
 * Cancels a request's context when its client goes away while the handler still runs. The first
 * look happens on the worker's thread; a quiet client is queued, and a timer tick later turns the
 * entry into a readiness wait. Each stage compares its generation with the watch's current one, so
 * leftovers of an earlier request do nothing.
 */
#include "common/http/client_watch.h"

#include <boost/asio/dispatch.hpp>

namespace kap::http::detail {

using boost::system::error_code;

void Watch::startWatching(uint64_t gen) {
  // Once the handler has finished (`active` cleared on the worker's thread) the socket is not
  // touched.
  asio::dispatch(ioc.get_executor(), [self = shared_from_this(), gen] {
    Watch& watch = *self;
    if (!watch.active || watch.generation != gen || watch.armed) return;
    watch.armed = true;
    switch (lookAtClient(*watch.sock)) {
      case ClientState::Gone:
        watch.active = false;
        if (watch.ctx) watch.ctx->cancel(ErrCanceled);
        return;
      case ClientState::Present:
        watch.active = false;
        return;
      case ClientState::Quiet:
        deferWatch(watch.queue, self, gen);
        return;
    }
  });
}

void startWatchTick(WatchQueue& q) {
  q.tick.expires_after(kWatchDelay);
  q.tick.async_wait([&q](const error_code& ec) {
    // Clearing the flag lets a later deferWatch start a new tick.
    if (ec) {
      q.tickRunning = false;
      q.deferred.clear();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    size_t keep = 0;
    for (auto& d : q.deferred) {
      if (!d.watch->active || d.watch->generation != d.generation) continue;
      // An entry queued 4 ms into a tick is 6 ms old when it fires, so it stays and is armed by
      // the next, at about 16 ms.
      if (now - d.since >= kWatchDelay) {
        // The readiness wait reports a FIN that came meanwhile as well.
        armWatch(*d.watch->sock, d.watch, d.generation);
        continue;
      }
      q.deferred[keep++] = std::move(d);
    }
    q.deferred.resize(keep);
    if (keep > 0) {
      startWatchTick(q);
    } else {
      q.tickRunning = false;
    }
  });
}

void armWatch(Socket& sock, const std::shared_ptr<Watch>& watch, uint64_t gen) {
  sock.async_wait(Socket::wait_read, [&sock, watch, gen](const error_code& ec) {
    // Tested before `sock` is touched: the reference is good only while the request runs.
    if (ec || !watch->active || watch->generation != gen) return;
    switch (lookAtClient(sock)) {
      case ClientState::Present:  // a pipelined request: the client is still there
        return;
      case ClientState::Quiet:
        // A wait completes only once, so going on needs a new one.
        armWatch(sock, watch, gen);
        return;
      case ClientState::Gone:
        watch->active = false;
        if (watch->ctx) watch->ctx->cancel(ErrCanceled);
        return;
    }
  });
}

}  // namespace kap::http::detail
