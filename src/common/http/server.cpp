// The server's own start, accept and stop. The connections themselves live in session.cpp (the
// request loop and the idle wait), exchange.cpp (one request, the write wait) and parking.cpp
// (idle connections without a session); their worker's state and deadline sweep in worker.cpp.
//
// At shutdown: shutdown() takes what is queued on the listener and closes it (stopAccepting),
// wakes every idle connection (Worker::wakeIdle: each session then serves a request that has
// arrived, with Connection: close, or ends), and waits for the connections to end; past its
// deadline it closes them all (Worker::closeAll).
#include "common/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/http/session.h"
#include "common/http/socket.h"
#include "common/http/worker.h"
#include "common/logger/logger.h"

namespace kap::http {

const Error ErrServerClosed = newError("http: Server closed");

namespace {

using boost::system::error_code;
using detail::Acceptor;
using detail::Clock;
using detail::Protocol;
using detail::SessionEnv;
using detail::Socket;
using detail::SweepTimes;
using detail::Worker;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// At shutdown the connections already queued on the listener are taken and served; no more than
// a full listen backlog can be queued, so anything past this many arrived during the drain.
constexpr size_t kMaxDrainedAtShutdown = 4096;

// At the connection budget with no connection able to make room, how soon to look again.
constexpr auto kLookAgainForRoom = std::chrono::milliseconds(50);
// At the connection budget, the most connections ended at once to make room.
constexpr size_t kMostEndedAtOnce = 256;

// The limits in force: a non-positive value stands for its default.
Limits usable(Limits limits) {
  const Limits defaults;
  if (limits.maxBodyBytes == 0) limits.maxBodyBytes = defaults.maxBodyBytes;
  if (limits.maxConnections == 0) limits.maxConnections = defaults.maxConnections;
  if (limits.maxBodyBuffer == 0) limits.maxBodyBuffer = defaults.maxBodyBuffer;
  // Ten years stands for "for ever" and keeps every deadline far from the clock's end.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 10);
  auto wait = [&](std::chrono::nanoseconds d, std::chrono::nanoseconds dflt) {
    return d.count() <= 0 ? dflt : std::min(d, kLongest);
  };
  limits.headerTimeout = wait(limits.headerTimeout, defaults.headerTimeout);
  limits.bodyTimeout = wait(limits.bodyTimeout, defaults.bodyTimeout);
  limits.idleTimeout = wait(limits.idleTimeout, defaults.idleTimeout);
  limits.writeTimeout = wait(limits.writeTimeout, defaults.writeTimeout);
  limits.pressureTimeout = wait(limits.pressureTimeout, defaults.pressureTimeout);
  return limits;
}

// How the workers' deadline sweeps act under `limits` (already usable).
SweepTimes sweepTimes(const Limits& limits) {
  const auto shortestLimit = std::min({limits.headerTimeout, limits.bodyTimeout, limits.idleTimeout,
                                       limits.writeTimeout, limits.pressureTimeout});
  return SweepTimes{
      .writeTimeout = limits.writeTimeout,
      // The shortest of the waits: no deadline set from now on can run out sooner than this.
      .shortestWait = std::min<std::chrono::nanoseconds>(shortestLimit, detail::kParkAfter),
      // How late a deadline may be acted on, so that deadlines close together share one sweep.
      .slack = std::clamp<std::chrono::nanoseconds>(
          shortestLimit / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(250)),
  };
}

}  // namespace

struct Server::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool serving = false;
  bool acceptDone = false;
  // Set when shutdown() returns, also at its deadline: serve() returns from then on even if the
  // accept loop could not be reached to end.
  bool shutdownReturned = false;
  Error acceptErr;
  // What the sessions share with the server: handler, limits, the shutdown flag, the count of
  // open connections.
  SessionEnv env;
  unsigned threadCount;
  size_t nextWorker = 0;  // round-robin over the workers; workers[0]'s thread only
  bool tcp = false;
  std::vector<std::unique_ptr<Worker>> workers;
  // Lives on workers[0]; declared after the workers, so destroyed before the io_context that
  // owns it.
  std::unique_ptr<Acceptor> acceptor;
  // The accept loop's wait for room at the connection budget (workers[0]'s thread only); made
  // with the loop, on workers[0], and destroyed with it.
  asio::steady_timer* roomTimer = nullptr;
  Clock::time_point lastBudgetLine{};  // workers[0]'s thread only

  Impl(Handler h, Admission a, unsigned threads, Limits l)
      : env(std::move(h), std::move(a), usable(l), mu, cv) {
    const SweepTimes times = sweepTimes(env.limits);
    threadCount = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threadCount; ++i) workers.push_back(std::make_unique<Worker>(times));
    // A connection that ends while the accept loop waits for room wakes it, on its own thread.
    env.connections.onRoom = [this] {
      asio::post(workers[0]->ioc, [this] {
        if (roomTimer) roomTimer->cancel();
      });
    };
  }
  // Teardown, whichever of serve(), shutdown() and ~Server ran before (the threads are joined by
  // now): first every worker's pending handlers are destroyed, the accept loop and suspended
  // sessions among them, while everything they use (this record, the acceptor, every worker) is
  // whole; then the acceptor, before the io_context that owns it; then the workers.
  ~Impl() {
    for (auto& w : workers) w->ioc.destroyHandlers();
    acceptor.reset();
  }

  void startThreads() {
    if (started) return;
    started = true;
    for (auto& w : workers) {
      Worker* wp = w.get();
      wp->thread = std::thread([wp] { wp->ioc.run(); });
    }
  }

  void joinThreads() {
    for (auto& w : workers) {
      w->guard.reset();
    }
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  bool connectionsEnded() const { return env.connections.none() && (!serving || acceptDone); }

  Worker& pickWorker() { return *workers[nextWorker++ % workers.size()]; }
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> waitForRoom();
  void pressureBegan();
  void acceptConnection(Worker& w, Socket sock);
  void stopAccepting();
};

// g++ 12 reports the frame's allocation (Asio's aligned operator new) and its release as a
// mismatched pair here; a false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Server::Impl::acceptLoop() {
  // However the loop ends, serve() must learn of it.
  struct Done {
    Impl* im;
    ~Done() {
      error_code ignored;
      im->acceptor->close(ignored);
      std::lock_guard lock(im->mu);
      im->acceptDone = true;
      im->cv.notify_all();
    }
  } done{this};
  std::chrono::milliseconds backoff{0};
  Clock::time_point lastAcceptLog{};
  uint64_t unlogged = 0;  // accept errors since the last line about them
  asio::steady_timer timer(workers[0]->ioc);
  asio::steady_timer room(workers[0]->ioc);
  roomTimer = &room;
  struct Forget {
    Impl* im;
    ~Forget() {
      im->roomTimer = nullptr;
      im->env.connections.stopAskingRoom();
    }
  } forget{this};
  for (;;) {
    if (env.connections.fullAskRoom()) {
      co_await waitForRoom();
      if (env.stopping()) break;
      continue;
    }
    Worker& w = pickWorker();
    auto [ec, sock] = co_await acceptor->async_accept(w.ioc, kTuple);
    if (ec) {
      if (env.shuttingDown.load() || ec == asio::error::operation_aborted) break;
      const int e = ec.value();
      const bool temporary =
          ec.category() == boost::system::system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
           e == EINTR || e == EAGAIN || e == EPROTO || e == EPERM);
      if (temporary) {
        // Out of descriptors and the like: wait a little instead of spinning, and keep serving
        // the connections already open. A warning, at most one a second: the condition can last
        // and is not a fault of the service's own.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        const auto now = Clock::now();
        if (now - lastAcceptLog >= std::chrono::seconds(1)) {
          lastAcceptLog = now;
          if (unlogged == 0) {
            logger::Log().warnf("http: Accept error: {}; retrying in {}",
                                errnoText(e, ErrnoStyle::Lower), durationText(backoff));
          } else {
            logger::Log().warnf("http: Accept error: {}; retrying in {} ({} more since the last)",
                                errnoText(e, ErrnoStyle::Lower), durationText(backoff), unlogged);
          }
          unlogged = 0;
        } else {
          ++unlogged;
        }
        timer.expires_after(backoff);
        co_await timer.async_wait(kTuple);
        continue;
      }
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      std::string addr;
      if (::getsockname(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        addr = detail::sockaddrText(ss, len);
      }
      std::lock_guard lock(mu);
      acceptErr = newError(fmt::format("accept {} {}: accept4: {}", tcp ? "tcp" : "unix", addr,
                                       ec.category() == boost::system::system_category()
                                           ? errnoText(e, ErrnoStyle::Lower)
                                           : ec.message()));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    // An accept that completed just before the shutdown closed the listener still hands over a
    // connection; its session serves a request that already arrived, or closes it. The next
    // accept then fails on the closed listener and ends the loop.
    acceptConnection(w, std::move(sock));
  }
}
#pragma GCC diagnostic pop

// At the connection budget: the idle kept-alive connections make room first, those that have
// idled longest; then the slowest to send a request head, which under a crowd of connections
// trickling heads are the crowd's. Only when neither is found is no
// connection accepted until one ends (the callers wait in the listener's queue). The wait also
// ends after kLookAgainForRoom, to look again: a connection just accepted can make room once its
// first bytes are read.
asio::awaitable<void> Server::Impl::waitForRoom() {
  const auto now = Clock::now();
  if (lastBudgetLine == Clock::time_point{} || now - lastBudgetLine >= std::chrono::minutes(1)) {
    lastBudgetLine = now;
    logger::Log().warnf(
        "http: {} connections open, the budget: closing the longest idle ones, then the slowest "
        "to send a request; with neither, accepting no more until one ends",
        env.connections.max());
  }
  // As many as wait in the listener's queue, spread over the workers: under a crowd that keeps
  // the queue full, a caller in it is reached in a few rounds.
  const size_t wanted =
      std::clamp<size_t>(detail::queuedOn(acceptor->native_handle()), 1, kMostEndedAtOnce);
  const size_t each = (wanted + workers.size() - 1) / workers.size();
  for (auto& wk : workers) {
    Worker* wp = wk.get();
    asio::post(wp->ioc, [wp, each] { wp->makeRoom(each); });
  }
  roomTimer->expires_after(kLookAgainForRoom);
  co_await roomTimer->async_wait(kTuple);
}

// The waits of the connections already waiting for a request head or idling shrink too.
void Server::Impl::pressureBegan() {
  const auto by = Clock::now() + env.limits.pressureTimeout;
  for (auto& wk : workers) {
    Worker* wp = wk.get();
    asio::post(wp->ioc, [wp, by] { wp->shortenWaits(by); });
  }
}

void Server::Impl::acceptConnection(Worker& w, Socket sock) {
  if (tcp) {
    const int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (env.connections.started()) pressureBegan();
  std::string remote = detail::peerText(sock.native_handle());
  detail::startSession(env, w, std::move(sock),
                       detail::SessionStart{std::move(remote), false, env.headDue()});
}

// Runs on workers[0], the acceptor's thread. Connections that clients opened before the shutdown
// are still queued on the listener; closing it would reset them, so take what is queued right
// now (without waiting) and let their sessions answer what they sent. Then close the listener,
// which ends a pending accept with operation_aborted.
void Server::Impl::stopAccepting() {
  if (roomTimer) roomTimer->cancel();  // an accept loop waiting for room ends too
  if (!acceptor || !acceptor->is_open()) return;
  error_code ec;
  acceptor->non_blocking(true, ec);
  for (size_t i = 0; !ec && i < kMaxDrainedAtShutdown; ++i) {
    Worker& w = pickWorker();
    Socket sock = acceptor->accept(w.ioc, ec);
    if (ec == asio::error::connection_aborted) {
      ec.clear();  // the client gave up while queued
      continue;
    }
    if (ec) break;
    acceptConnection(w, std::move(sock));
  }
  error_code ignored;
  acceptor->close(ignored);
}

Server::Server(Handler handler, unsigned threads, Limits limits, Admission admission)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(admission), threads, limits)) {}

Server::~Server() {
  {
    std::unique_lock lock(impl_->mu);
    impl_->env.shuttingDown = true;
  }
  if (impl_->started) {
    Impl* im = impl_.get();
    if (im->acceptor) {
      asio::post(im->workers[0]->ioc, [im] {
        error_code ignored;
        if (im->roomTimer) im->roomTimer->cancel();
        im->acceptor->close(ignored);
      });
    }
    for (auto& w : im->workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [wp] { wp->closeAll(); });
    }
    // Give the sessions a moment to unwind on their own, then stop whatever still runs.
    {
      std::unique_lock lock(im->mu);
      im->cv.wait_for(lock, std::chrono::seconds(1), [&] { return im->connectionsEnded(); });
    }
    for (auto& w : im->workers) w->ioc.stop();
    im->joinThreads();
  }
}

Error Server::serve(Listener listener) {
  Impl* im = impl_.get();
  std::unique_lock lock(im->mu);
  if (im->env.shuttingDown) return ErrServerClosed;
  if (im->serving) return newError("http: Server is already serving");
  if (listener.fd() < 0) return newError("http: invalid listener");

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return newError("getsockname: " + errnoText(errno, ErrnoStyle::Lower));
  }
  int proto = 0;
  socklen_t plen = sizeof proto;
  if (::getsockopt(listener.fd(), SOL_SOCKET, SO_PROTOCOL, &proto, &plen) != 0) proto = 0;
  im->tcp = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
  im->acceptor = std::make_unique<Acceptor>(im->workers[0]->ioc);
  error_code ec;
  im->acceptor->assign(Protocol(ss.ss_family, proto), listener.fd(), ec);
  if (ec) return newError("http: cannot serve on the listener: " + ec.message());
  listener.release();

  im->serving = true;
  im->acceptDone = false;
  im->startThreads();
  asio::co_spawn(im->workers[0]->ioc, im->acceptLoop(), [im](std::exception_ptr e) {
    if (!e) return;
    std::lock_guard lock(im->mu);
    if (!im->acceptErr) im->acceptErr = newError("http: accept loop failed");
  });
  im->cv.wait(lock, [&] { return im->acceptDone || im->shutdownReturned; });
  if (im->env.shuttingDown) return ErrServerClosed;
  return im->acceptErr ? im->acceptErr : ErrServerClosed;
}

uint64_t Server::requestCount() const {
  uint64_t n = 0;
  for (const auto& w : impl_->workers) n += w->requests.load(std::memory_order_relaxed);
  return n;
}

Error Server::shutdown(std::chrono::steady_clock::duration timeout) {
  Impl* im = impl_.get();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // serve() must come back once this returns, however the wait below ended.
  struct Returned {
    Impl* im;
    ~Returned() {
      std::lock_guard lock(im->mu);
      im->shutdownReturned = true;
      im->cv.notify_all();
    }
  } returned{im};
  {
    std::lock_guard lock(im->mu);
    im->env.shuttingDown = true;
    if (!im->started) return {};
    // Posted while the flag is set under the lock, so whoever sees the flag knows these are
    // queued. The listener is closed, not just cancelled: a cancel that lands between an
    // accept's completion and the next accept is lost, and the loop would wait for ever.
    if (im->acceptor) asio::post(im->workers[0]->ioc, [im] { im->stopAccepting(); });
    for (auto& w : im->workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [wp] { wp->wakeIdle(); });
    }
  }
  bool finished;
  {
    std::unique_lock lock(im->mu);
    finished = im->cv.wait_until(lock, deadline, [&] { return im->connectionsEnded(); });
  }
  if (!finished) {
    // Out of time: cut the remaining requests off; their answers are dropped.
    for (auto& w : im->workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [wp] { wp->closeAll(); });
    }
    return ErrDeadlineExceeded;
  }
  im->joinThreads();
  return {};
}

}  // namespace kap::http
