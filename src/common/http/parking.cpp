#include "common/http/parking.h"

#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

namespace kap::http::detail {

namespace {

using boost::system::error_code;

// A connection parked without a byte of its next request: no session frame, no buffer, only
// this record and a readiness wait. It stays in its worker's list, so the deadline sweep and the
// shutdown treat it as any waiting connection.
struct Parked {
  SessionEnv& env;
  Worker& w;
  Socket sock;
  SessionStart start;
  Conn conn;
  bool handedOver = false;  // the connection went on in a new session

  Parked(SessionEnv& e, Worker& wk, Socket s, SessionStart st)
      : env(e), w(wk), sock(std::move(s)), start(std::move(st)) {
    conn.sock = &sock;
    conn.waitingForRequest = true;
    conn.idleSince = start.idleSince;
    if (!start.answeredOne) conn.headSince = start.acceptedAt;
    w.add(&conn);
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  // Also runs when the worker destroys its pending handlers with the wait still pending.
  ~Parked() {
    w.remove(&conn);
    if (handedOver) return;
    error_code ignored;
    if (sock.is_open()) {
      sock.shutdown(Socket::shutdown_send, ignored);
      sock.close(ignored);
    }
    env.connections.ended();
  }
};

void unpark(std::unique_ptr<Parked> p, const error_code& ec);

void waitParked(std::unique_ptr<Parked> p) {
  Socket& waiting = p->sock;
  Worker& w = p->w;
  if (!p->start.watched) p->start.watched = w.readiness.watch(waiting.native_handle());
  const bool watched = p->start.watched;
  auto then = [p = std::move(p)](const error_code& ec) mutable { unpark(std::move(p), ec); };
  if (watched) {
    w.readiness.wait(waiting.native_handle(), std::move(then));
  } else {
    waiting.async_wait(Socket::wait_read, std::move(then));
  }
}

// The parked connection's wait ended: bytes came, the deadline passed, the shutdown woke it, or
// the socket was closed.
void unpark(std::unique_ptr<Parked> p, const error_code& ec) {
  Conn& c = p->conn;
  const bool expired = c.timedOut && ec == asio::error::operation_aborted;
  c.timedOut = false;
  if (expired) return;  // nothing was sent in time: the record closes the connection
  const bool shutdownWake =
      ec == asio::error::operation_aborted && p->env.stopping() && p->sock.is_open();
  if (ec && !shutdownWake) return;
  if (!ec) {
    // As in a session's own wait, readiness can come with nothing to read: wait on.
    switch (lookAtClient(p->sock)) {
      case ClientState::Gone:
        return;  // the record closes the connection
      case ClientState::Quiet:
        waitParked(std::move(p));
        return;
      case ClientState::Present:
        break;
    }
  }
  // A new session takes over; at shutdown it serves a request that has arrived, or ends.
  p->handedOver = true;
  SessionEnv& env = p->env;
  Worker& w = p->w;
  Socket sock = std::move(p->sock);
  SessionStart start = std::move(p->start);
  start.bytesWaiting = !ec;
  p.reset();
  startSession(env, w, std::move(sock), std::move(start));
}

}  // namespace

void park(SessionEnv& env, Worker& w, Socket sock, SessionStart start) {
  auto p = std::make_unique<Parked>(env, w, std::move(sock), std::move(start));
  // Bytes may have come since the session last looked; they would raise no new readiness event.
  switch (lookAtClient(p->sock)) {
    case ClientState::Gone:
      return;                   // the record closes the connection
    case ClientState::Present:  // taken up from the event loop, not inside the ending session
      asio::post(w.ioc, [p = std::move(p)]() mutable { unpark(std::move(p), {}); });
      return;
    case ClientState::Quiet:
      break;
  }
  p->start.due = env.waitDue(p->start.due);
  w.setDeadlineAt(p->conn, p->start.due);
  waitParked(std::move(p));
}

}  // namespace kap::http::detail
