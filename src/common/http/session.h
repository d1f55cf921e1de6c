// A connection's life on its worker: the loop that waits for a request, has it served and waits
// for the next one, until the caller leaves, a wait runs out or the server stops. What a session
// needs from the server is only what SessionEnv holds; it knows nothing of accepting or of the
// other workers.
//
//   SessionEnv env(handler, admission, limits, mu, cv);  // the server's lock and condition
//   env.connections.started();         // counted until the session (or its parked record) ends
//   startSession(env, worker, std::move(sock), {peerText(fd), false, Clock::now() + headTime});
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

#include "common/http/budget.h"
#include "common/http/http.h"
#include "common/http/limits.h"
#include "common/http/socket.h"
#include "common/http/worker.h"

namespace kap::http::detail {

// A connection that has waited this long for its next request's first byte, with none come, gives
// up its session frame: only a small record and a readiness wait remain until bytes arrive (see
// parking.h). A client that sends its requests closer together than this keeps its session
// throughout.
constexpr auto kParkAfter = std::chrono::milliseconds(100);

// What every session of one server shares with it: the handler and the admission that judges a
// request's head, the limits in force (no field left at its "default" value of zero), the shutdown
// flag, and the budgets of what all connections hold at once. Owned by the server, which destroys
// every session before it.
struct SessionEnv {
  SessionEnv(Handler h, Admission a, Limits l, std::mutex& mu, std::condition_variable& cv)
      : handler(std::move(h)),
        admission(std::move(a)),
        limits(l),
        connections(mu, cv, l.maxConnections),
        bodies(l.maxBodyBuffer) {}

  Handler handler;
  Admission admission;  // none: every body is read
  Limits limits;
  std::atomic<bool> shuttingDown{false};
  ConnectionBudget connections;
  BodyBudget bodies;

  bool stopping() const { return shuttingDown.load(std::memory_order_acquire); }

  // When a wait for a request head or for an idle connection's next request, due at `due`, ends:
  // sooner under pressure.
  Clock::time_point waitDue(Clock::time_point due) const {
    if (!connections.underPressure()) return due;
    return std::min(due, Clock::now() + limits.pressureTimeout);
  }
  // The wait for a request head, and for an idle connection's next request, from now.
  Clock::time_point headDue() const { return waitDue(Clock::now() + limits.headerTimeout); }
  Clock::time_point idleDue() const { return waitDue(Clock::now() + limits.idleTimeout); }
};

// What a session starts from: the peer's address for the logs, whether the connection has
// answered a request, when the wait for the next request's first byte ends, and since when it
// has idled.
struct SessionStart {
  std::string remote;
  bool answeredOne = false;
  Clock::time_point due;
  // Since when the connection has idled after its last answer; none before the first.
  Clock::time_point idleSince = kNoDeadline;
  // When the connection was accepted.
  Clock::time_point acceptedAt = Clock::now();
  // Bytes of a request are known to wait in the socket.
  bool bytesWaiting = false;
  // The socket is already in the worker's readiness set.
  bool watched = false;
};

// Runs a session for `sock` on `w`'s thread; the connection must already be counted in
// env.connections, and the session (or the parked record it leaves) counts it out when it ends.
void startSession(SessionEnv& env, Worker& w, Socket sock, SessionStart start);

}  // namespace kap::http::detail
