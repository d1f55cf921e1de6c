#include "common/http/worker.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kap::http::detail {

using boost::system::error_code;

// A request may already have arrived, even have been read into the session's buffer by a read
// whose completion has not run yet, and closing would answer it with a reset. The session itself
// decides, once no read is in flight, whether a request waits (it is answered with Connection:
// close) or the connection ends.
void Worker::wakeIdle() {
  for (Conn* c = conns_; c; c = c->next) {
    if (c->idle()) interrupt(*c);
  }
}

void Worker::closeAll() {
  for (Conn* c = conns_; c; c = c->next) {
    if (c->ctx) c->ctx->cancel(ErrCanceled);
    readiness.cancel(c->sock->native_handle());
    error_code ignored;
    c->sock->close(ignored);
  }
}

size_t Worker::makeRoom(size_t wanted) {
  // The kept-alive connections in the order they began to idle, then the ones waiting for a
  // request head in the order they began to wait.
  std::vector<std::pair<Clock::time_point, Conn*>> idle, slow;
  for (Conn* c = conns_; c; c = c->next) {
    if (!c->waitingForRequest) continue;
    if (c->idleSince != kNoDeadline) {
      if (c->idle()) idle.emplace_back(c->idleSince, c);
    } else if (c->headSince != kNoDeadline && !c->idle()) {
      slow.emplace_back(c->headSince, c);
    }
  }
  auto byTime = [](const auto& a, const auto& b) { return a.first < b.first; };
  size_t ended = 0;
  for (auto* list : {&idle, &slow}) {
    const size_t n = std::min(wanted - ended, list->size());
    std::partial_sort(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n), list->end(),
                      byTime);
    for (size_t i = 0; i < n; ++i) {
      Conn* c = (*list)[i].second;
      // One whose request is already in the socket is served instead; so is one whose request
      // came meanwhile (its read completes before the cancel).
      if (requestWaiting(c->sock->native_handle())) continue;
      c->idleSince = kNoDeadline;
      c->headSince = kNoDeadline;
      interrupt(*c);
      ++ended;
    }
    if (ended == wanted) break;
  }
  return ended;
}

void Worker::shortenWaits(Clock::time_point by) {
  for (Conn* c = conns_; c; c = c->next) {
    if (c->waitingForRequest && c->deadline != kNoDeadline && c->deadline > by) {
      setDeadlineAt(*c, by);
    }
  }
}

void Worker::armDeadlineTick(Clock::time_point at) {
  deadlineTickArmed_ = true;
  deadlineTickAt_ = at;
  // Re-arming cancels a wait still pending; one that already completed finds a sweep to do,
  // which is harmless.
  deadlineTick_.expires_at(at + times_.slack);
  deadlineTick_.async_wait([this](const error_code& ec) {
    if (!ec) sweepDeadlines();
  });
}

// Ends the reads whose deadline has passed, and sets the tick for the next one that may pass.
// The connections' deadlines are only stored, never given timers of their own: an idle
// connection costs one time stamp, and a busy one does no timer work per request.
void Worker::sweepDeadlines() {
  const auto now = Clock::now();
  // A deadline set after this sweep is at least the shortest wait away, so a tick at that
  // distance never comes after it.
  auto next = now + times_.shortestWait;
  bool waiting = false;
  for (Conn* c = conns_; c; c = c->next) {
    if (c->deadline == kNoDeadline) continue;
    if (c->deadline <= now && c->writing) {
      // The socket's own buffer hides a caller that is still reading from the writes: as long
      // as it holds less than when last looked at, the caller is taking the answer up.
      const int unsent = unsentBytes(c->sock->native_handle());
      if (unsent >= 0 && unsent < c->unsent) {
        c->unsent = unsent;
        c->deadline = now + times_.writeTimeout;
      }
    }
    if (c->deadline <= now) {
      c->deadline = kNoDeadline;
      c->timedOut = true;
      interrupt(*c);
      continue;
    }
    waiting = true;
    next = std::min(next, c->deadline);
  }
  if (waiting) {
    armDeadlineTick(next);
  } else {
    deadlineTickArmed_ = false;
  }
}

}  // namespace kap::http::detail
