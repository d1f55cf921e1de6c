// A connection's life on its worker: the loop that waits for a request, has it served and waits
// for the next one, until the caller leaves, a wait runs out or the server stops. What a session
// needs from the server is only what SessionEnv holds; it knows nothing of accepting or of the
// other workers.
//
//   SessionEnv env(handler, limits, mu, cv);  // the server's lock and condition, for its stop
//   env.connections.started();         // counted until the session (or its parked record) ends
//   startSession(env, worker, std::move(sock), {peerText(fd), false, Clock::now() + headTime});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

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

// The connections open on a server; its stop waits, on the server's own lock and condition, to
// see none left.
class ConnectionCount {
 public:
  ConnectionCount(std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {}
  void started() { n_.fetch_add(1); }
  void ended() {
    if (n_.fetch_sub(1) == 1) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  bool none() const { return n_.load() == 0; }

 private:
  std::atomic<size_t> n_{0};
  std::mutex& mu_;
  std::condition_variable& cv_;
};

// What every session of one server shares with it: the handler, the limits in force (no field
// left at its "default" value of zero), the shutdown flag and the count of open connections. Owned
// by the server, which destroys every session before it.
struct SessionEnv {
  SessionEnv(Handler h, Limits l, std::mutex& mu, std::condition_variable& cv)
      : handler(std::move(h)), limits(l), connections(mu, cv) {}

  Handler handler;
  Limits limits;
  std::atomic<bool> shuttingDown{false};
  ConnectionCount connections;

  bool stopping() const { return shuttingDown.load(std::memory_order_acquire); }
};

// What a session starts from: the peer's address for the logs, whether the connection has
// answered a request, and when the wait for the next request's first byte ends.
struct SessionStart {
  std::string remote;
  bool answeredOne = false;
  Clock::time_point due;
};

// Runs a session for `sock` on `w`'s thread; the connection must already be counted in
// env.connections, and the session (or the parked record it leaves) counts it out when it ends.
void startSession(SessionEnv& env, Worker& w, Socket sock, SessionStart start);

}  // namespace kap::http::detail
