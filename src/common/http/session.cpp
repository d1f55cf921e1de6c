#include "common/http/session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <tuple>

#include "common/base/strfmt.h"
#include "common/http/exchange.h"
#include "common/http/parking.h"
#include "common/http/request_read.h"
#include "common/logger/logger.h"

namespace kap::http::detail {

namespace {

using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A quiet connection parks at once, without waiting kParkAfter, when this many of the worker's
// sessions already wait for that moment. A burst of connections that each make a request and then
// idle would otherwise hold a session apiece (its frame and its readiness wait) for the whole
// wait, and what those sessions leave behind when they end lies scattered among the parked
// records that outlive them. A connection whose caller has sent a request within the wait before
// is kept busy by it and is not bound: parking it would cost each of its requests a new session
// and two looks at its socket.
constexpr size_t kMostWaitingToPark = 64;
// From this many sessions waiting for their next request on one worker, the next to wait joins
// the worker's readiness set (see readiness.h) and stays in it.
constexpr size_t kShareTheWaitFrom = 4;
// At shutdown, how long a connection that has not sent its first request yet is waited for.
constexpr auto kFirstRequestAtShutdown = std::chrono::seconds(1);

// The wait for a socket's next bytes: in the worker's readiness set once the socket is in it,
// else in the event loop itself.
asio::awaitable<std::tuple<error_code>> bytesToRead(Worker& w, Socket& sock, bool watched) {
  if (watched) return w.readiness.wait(sock.native_handle());
  return sock.async_wait(Socket::wait_read, kTuple);
}

// g++ 12 reports the frame's allocation (Asio's aligned operator new) and its release as a
// mismatched pair here; a false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> session(SessionEnv& env, Worker& w, Socket sock, SessionStart start) {
  Conn conn;
  conn.sock = &sock;
  if (!start.answeredOne) conn.headSince = start.acceptedAt;
  w.add(&conn);
  bool parked = false;  // the connection went on as a parked one
  // Runs however the frame ends: normally, by an exception, or destroyed with the worker's
  // pending handlers.
  struct Leave {
    SessionEnv& env;
    Worker& w;
    Conn& c;
    const bool& parked;
    ~Leave() {
      w.remove(&c);
      if (!parked) env.connections.ended();
    }
  } leave{env, w, conn, parked};
  // Held from a request's first bytes until the connection idles; its buffer holds what was
  // read and not yet parsed.
  std::unique_ptr<Exchange> ex;
  auto giveBack = [&] {
    conn.buffer = nullptr;
    if (ex) w.giveBack(std::move(ex));
  };
  const std::string& remote = start.remote;
  bool answeredOne = start.answeredOne;
  // When the wait for the next request's first byte ends: for the first request a head's
  // allowance after the connection's start, later the idle allowance after the last answer
  // (both shorter under pressure).
  Clock::time_point due = env.waitDue(start.due);
  Clock::time_point idleSince = start.idleSince;
  w.setDeadlineAt(conn, due);
  bool firstRequestGrace = false;  // given once, at shutdown, to a connection yet to ask
  // The caller sent a request within the short wait before parking (see below); so did one woken
  // from parking that short a while after its last answer.
  bool busy =
      start.bytesWaiting && start.answeredOne && Clock::now() - start.idleSince < kParkAfter;
  // Woken from parking with bytes to read: no need to look at the socket again.
  bool bytesWaiting = start.bytesWaiting;
  // The socket is in the worker's readiness set (see readiness.h).
  bool watched = start.watched;

  for (;;) {
    // Once shutting down, only a request that has already arrived is still served (its answer
    // then closes the connection); with nothing waiting the connection ends here. No read is in
    // flight at this point, so every byte taken from the socket is in the exchange's buffer and
    // the peek sees the rest. A connection that has not sent its first request yet was opened
    // moments ago (or taken from the listener's queue by the shutdown itself) by a caller that
    // writes right after connecting: it gets a short while for that request rather than an
    // answerless close. The while runs to its end: a later wake-up by the shutdown (a session
    // that began after the stop did, and was then woken with the idle ones) does not cut it
    // short; its deadline does.
    const bool nothingBuffered = !ex || ex->buffer.size() == 0;
    if (env.stopping() && nothingBuffered && !requestWaiting(sock.native_handle())) {
      if (answeredOne) break;
      if (!firstRequestGrace) {
        firstRequestGrace = true;
        due = std::min(due, Clock::now() + kFirstRequestAtShutdown);
        w.setDeadlineAt(conn, due);
      }
    }
    if (nothingBuffered) {
      // Nothing of a next request yet: the connection idles holding neither an exchange nor a
      // read buffer, only its socket and this frame, until the socket has bytes to read. A look
      // at the socket first finds a request already there without a trip through the event loop.
      // After a read that emptied the socket the look is left out, a system call less per
      // request: the readiness set reports every arrival after that read (and the event loop's
      // own wait, the fallback, looks again when armed). A connection woken from parking with
      // bytes to read needs no look either.
      giveBack();
      const ClientState seen = bytesWaiting   ? ClientState::Present
                               : conn.drained ? ClientState::Quiet
                                              : lookAtClient(sock);
      bytesWaiting = false;
      if (seen == ClientState::Gone) break;
      if (seen == ClientState::Quiet) {
        conn.waitingForRequest = true;
        conn.idleSince = idleSince;
        // A kept-alive connection's quiet time counts from its last answer (a time already taken).
        const Clock::time_point parkAt =
            (idleSince != kNoDeadline ? idleSince : Clock::now()) + kParkAfter;
        // Nothing parks during a shutdown, so its wait keeps the request's own deadline.
        const bool parkFirst = parkAt < due && !env.stopping();
        if (parkFirst && !busy && w.waitingToPark >= kMostWaitingToPark) {
          parked = true;
          park(env, w, std::move(sock),
               SessionStart{remote, answeredOne, due, idleSince, start.acceptedAt, false, watched});
          break;
        }
        w.setDeadlineAt(conn, parkFirst ? parkAt : due);
        if (parkFirst) ++w.waitingToPark;
        // With several connections waiting at once the worker's readiness set serves them with
        // one arming of the event loop for all; a lone one waits in the event loop itself, which
        // costs it less.
        if (!watched && w.waitingForRequest >= kShareTheWaitFrom) {
          watched = w.readiness.watch(sock.native_handle());
        }
        ++w.waitingForRequest;
        auto [wec] = co_await bytesToRead(w, sock, watched);
        --w.waitingForRequest;
        if (parkFirst) --w.waitingToPark;
        conn.waitingForRequest = false;
        conn.idleSince = kNoDeadline;
        // As for a read: a wait that completed before the deadline sweep cancelled it goes on.
        const bool expired = conn.timedOut && wec == asio::error::operation_aborted;
        conn.timedOut = false;
        if (expired && parkFirst && !env.stopping()) {
          parked = true;
          park(env, w, std::move(sock),
               SessionStart{remote, answeredOne, due, idleSince, start.acceptedAt, false, watched});
          break;
        }
        if (expired) break;  // nothing was sent in time: the connection just ends
        if (wec == asio::error::operation_aborted && env.stopping() && sock.is_open()) {
          continue;  // woken by the shutdown: look again for a request that arrived
        }
        if (wec) break;
        // A request that came within the short wait marks a connection its caller keeps busy:
        // from now on it waits in its session however many others wait.
        busy = busy || parkFirst;
        // The short wait before parking is over; the request's own deadline holds again (the first
        // request's head is due a head's allowance after the connection's start), shortened if
        // pressure began meanwhile.
        due = env.waitDue(due);
        w.setDeadlineAt(conn, due);
      }
      ex = w.takeExchange();
      ex->req.remoteAddr = remote;
      conn.buffer = &ex->buffer;
      const error_code rec = readNow(sock.native_handle(), ex->buffer, conn);
      // A readiness wait can end with nothing to read: the readiness of bytes already taken
      // may still be on its way from the kernel. Wait again rather than go on into a request's
      // head, which would hold the session and the exchange until the idle allowance runs out.
      if (rec == asio::error::would_block) continue;
      if (rec) break;  // closed or reset while idle
    }
    // A kept-alive connection's head counts from its last answer: one that idled and then trickles
    // a head is as slow as one that trickles it from its start.
    if (answeredOne) conn.headSince = idleSince;
    const After after = co_await exchange(env, w, conn, sock, *ex, remote, answeredOne);
    conn.parser = nullptr;  // the exchange's, gone with it
    if (after == After::Close) break;
    if (after == After::KeepAlive) {
      answeredOne = true;
      idleSince = Clock::now();
      due = env.waitDue(idleSince + env.limits.idleTimeout);
    }
  }

  giveBack();
  conn.parser = nullptr;
  conn.waitingForRequest = false;
  conn.idleSince = kNoDeadline;
  error_code ignored;
  if (sock.is_open()) {
    sock.shutdown(Socket::shutdown_send, ignored);
    sock.close(ignored);
  }
}
#pragma GCC diagnostic pop

}  // namespace

void startSession(SessionEnv& env, Worker& w, Socket sock, SessionStart start) {
  asio::co_spawn(
      w.ioc, session(env, w, std::move(sock), std::move(start)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          logger::Log().errorf("http: connection ended by an error: {}", logSafe(ex.what()));
        } catch (...) {
          logger::Log().errorf("http: connection ended by an unknown error");
        }
      });
}

}  // namespace kap::http::detail
