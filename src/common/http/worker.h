// One worker of the HTTP server: a thread running its own event loop, the connections it serves,
// the exchanges it keeps for them, and the one timer that acts on all their deadlines.
//
//   Worker w(times);                      // times: the write wait and how the sweep batches
//   w.add(&conn);                         // on the worker's thread, for a connection's life
//   w.setDeadline(conn, limits.bodyTimeout);  // the sweep cancels the read once it passes
//   auto ex = w.takeExchange();           // a request's storage, from the pool or new
//   w.giveBack(std::move(ex));            // when the connection goes idle
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/client_watch.h"
#include "common/http/context.h"
#include "common/http/http.h"
#include "common/http/parser.h"
#include "common/http/readiness.h"
#include "common/http/socket.h"

namespace kap::http::detail {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// A read buffer or answer storage that grew for one large request is given back before the
// connection idles; up to this much is kept for the next request.
constexpr size_t kKeepBufferCapacity = 16 * 1024;
// Exchanges kept per worker for connections that become busy again; more are freed.
constexpr size_t kSpareExchanges = 64;

// Per-connection state that the worker's shutdown and deadline tasks look at; lives in the
// session frame (or a parked connection's record) and is only touched on the worker's own thread.
struct Conn {
  Socket* sock = nullptr;
  boost::beast::flat_buffer* buffer = nullptr;
  RequestParser* parser = nullptr;
  bool waitingForRequest = false;
  // Set by the deadline sweep when it cancelled the read of a caller that took too long.
  bool timedOut = false;
  // The last read took less than it had room for: the socket held nothing more at that moment.
  bool drained = false;
  // An answer is being written that the socket could not take at once.
  bool writing = false;
  // While writing: the bytes the socket still held, not yet taken up by the caller, when last
  // looked at.
  int unsent = 0;
  // When the read in progress (head, body or the wait for a next request), or the caller's
  // taking up of an answer being written, runs out; none while the handler runs.
  Clock::time_point deadline = kNoDeadline;
  // Since when a kept-alive connection has waited for its next request; none while a request is
  // in progress and before the first one. The oldest idle connections make room first at the
  // connection budget.
  Clock::time_point idleSince = kNoDeadline;
  // Since when the connection has waited for the request head in progress: its accept for the
  // first request, its last answer for a later one; none once the head is read and while idle.
  // The slowest to send a head make room at the connection budget when none is idle.
  Clock::time_point headSince = kNoDeadline;
  ContextPtr ctx;  // of the request in progress
  Conn* prev = nullptr;
  Conn* next = nullptr;

  // True while nothing of a next request has arrived yet. A parked connection has no buffer.
  bool idle() const {
    return waitingForRequest && (!buffer || buffer->size() == 0) &&
           (!parser || !parser->got_some());
  }
};

// What one request needs until its answer is written: the read buffer, the request record, the
// answer's storage and the client watch. A connection takes one from its worker when a request's
// first bytes arrive and gives it back when it goes idle, so an idle connection holds none, and
// storage that grew for earlier requests serves the next ones instead of being allocated again.
struct Exchange {
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed; empty when given back
  Request req;
  std::string body;  // response body
  Headers fields;    // response header fields
  std::string out;   // response head
  std::shared_ptr<Watch> watch;

  Exchange(asio::io_context& ioc, WatchQueue& watches)
      : watch(std::make_shared<Watch>(ioc, watches)) {}
  // While a handler runs, the watch and the request's context hold each other; a session
  // destroyed in the middle of one (at the server's teardown) leaves the pair to be broken here.
  ~Exchange() { watch->ctx.reset(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
};

// The worker's event loop. Its pending handlers, suspended session frames among them, can be
// destroyed without running while the worker they use is still whole.
class EventLoop : public asio::io_context {
 public:
  EventLoop() : asio::io_context(1) {}
  // Destroys every pending handler; the io_context's own destructor then finds none.
  void destroyHandlers() { shutdown(); }
};

// How the deadline sweep acts: the write wait it renews for a caller still taking up an answer,
// the shortest wait any deadline is set for, and how late a deadline may be acted on.
struct SweepTimes {
  std::chrono::nanoseconds writeTimeout;
  // No deadline set from now on can run out sooner than this.
  std::chrono::nanoseconds shortestWait;
  // Deadlines this close together share one sweep.
  std::chrono::nanoseconds slack;
};

class Worker {
 public:
  explicit Worker(SweepTimes times) : times_(times) {}
  // Teardown, whichever of the server's stops ran first: the suspended sessions and parked
  // connections still pending in the event loop are destroyed here, while everything they use
  // (the connection list, the deadline timer that remove() may cancel, the watch queue) is
  // whole. Only then are the members destroyed, in reverse order: the io_context last, after
  // everything that was made from it.
  ~Worker() {
    readiness.destroyHandlers();
    ioc.destroyHandlers();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Declared first: outlives the work guard, the timers and the exchanges made from it.
  EventLoop ioc;
  // The connections waiting for their next request (worker thread only).
  ReadinessSet readiness{ioc};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
  std::atomic<uint64_t> requests{0};  // written by the worker's thread only
  size_t waitingToPark = 0;           // sessions in their short wait before parking
  size_t waitingForRequest = 0;       // sessions waiting for their next request's first bytes
  // Client-gone watches waiting for kWatchDelay, and the tick that arms them (worker thread only).
  WatchQueue watches{ioc};

  std::unique_ptr<Exchange> takeExchange() {
    if (spare_.empty()) return std::make_unique<Exchange>(ioc, watches);
    auto ex = std::move(spare_.back());
    spare_.pop_back();
    return ex;
  }
  void giveBack(std::unique_ptr<Exchange> ex) {
    if (spare_.size() >= kSpareExchanges) return;
    ex->buffer.clear();  // a closing connection may leave bytes it never parsed
    if (ex->buffer.capacity() > kKeepBufferCapacity) ex->buffer.shrink_to_fit();
    ex->req.ctx.reset();
    // Storage that grew for one large request is not kept.
    if (ex->body.capacity() > kKeepBufferCapacity) std::string().swap(ex->body);
    if (ex->req.body.capacity() > kKeepBufferCapacity) std::string().swap(ex->req.body);
    spare_.push_back(std::move(ex));
  }
  void countRequest() {
    requests.store(requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The worker's connections, for as long as each lives (worker thread only).
  void add(Conn* c) {
    c->next = conns_;
    if (conns_) conns_->prev = c;
    conns_ = c;
  }
  void remove(Conn* c) {
    if (c->prev)
      c->prev->next = c->next;
    else
      conns_ = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    // Nothing left to watch: a pending tick would only keep the event loop from ending.
    if (!conns_ && deadlineTickArmed_) {
      deadlineTickArmed_ = false;
      deadlineTick_.cancel();
    }
  }

  // A connection's current read (or the caller's taking up of an answer) must end `d` from now,
  // or at `at`; the sweep cancels it on the socket once that has passed.
  void setDeadline(Conn& c, std::chrono::nanoseconds d) { setDeadlineAt(c, Clock::now() + d); }
  void setDeadlineAt(Conn& c, Clock::time_point at) {
    c.deadline = at;
    // The tick is re-armed only for a deadline before its own; after the first sweep none is.
    if (!deadlineTickArmed_ || c.deadline < deadlineTickAt_) armDeadlineTick(c.deadline);
  }
  static void clearDeadline(Conn& c) { c.deadline = kNoDeadline; }

  // Ends the connection's read or wait in progress, whichever kind it is, with operation_aborted.
  void interrupt(Conn& c) {
    boost::system::error_code ignored;
    c.sock->cancel(ignored);
    readiness.cancel(c.sock->native_handle());
  }

  // Idle connections are woken, not closed (see worker.cpp); every other one is left alone.
  void wakeIdle();
  // Cancels every request in progress and closes every connection.
  void closeAll();
  // At the connection budget: ends up to `wanted` connections, the kept-alive ones that have
  // idled longest first, then the ones that have waited longest for a request head they have
  // begun to send; never one whose request is already in its socket. Returns how many it ended.
  size_t makeRoom(size_t wanted);
  // Under pressure: the waits for a request head or an idle connection's next request end by `by`
  // at the latest.
  void shortenWaits(Clock::time_point by);

 private:
  void armDeadlineTick(Clock::time_point at);
  void sweepDeadlines();

  const SweepTimes times_;
  Conn* conns_ = nullptr;  // intrusive list, worker thread only
  // Exchanges of connections that went idle (worker thread only).
  std::vector<std::unique_ptr<Exchange>> spare_;
  // One timer for the deadlines of all the worker's connections, set for the earliest that may
  // have run out (worker thread only).
  asio::steady_timer deadlineTick_{ioc};
  bool deadlineTickArmed_ = false;
  Clock::time_point deadlineTickAt_;
};

}  // namespace kap::http::detail
