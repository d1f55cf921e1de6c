#include "common/http/server.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/socket_write.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/http/client_watch.h"
#include "common/http/parser.h"
#include "common/http/response_head.h"
#include "common/http/server_internal.h"
#include "common/logger/logger.h"

namespace kap::http {

const Error ErrServerClosed = newError("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using detail::Acceptor;
using detail::answerBuffers;
using detail::BufferedWriter;
using detail::ClientState;
using detail::deferWatch;
using detail::lookAtClient;
using detail::Protocol;
using detail::refusal;
using detail::sockaddrText;
using detail::Socket;
using detail::Watch;
using detail::WatchQueue;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most one asynchronous write hands the socket at a time (what Asio's transfer_all takes).
constexpr size_t kMostPerWrite = 65536;

// A read buffer that grew for one large request is given back before the connection idles.
constexpr size_t kKeepBufferCapacity = 16 * 1024;
// The most one read takes from the socket, as Beast's own reads do.
constexpr size_t kReadSize = 64 * 1024;
// A connection that has waited this long for its next request's first byte, with none come, gives
// up its session frame: only a small record and a readiness wait remain until bytes arrive. A
// client that sends its requests closer together than this keeps its session throughout.
constexpr auto kParkAfter = std::chrono::milliseconds(100);
// Unless this many of the worker's sessions already wait for that moment: then a quiet
// connection parks at once. A burst of connections that each make a request and then idle would
// otherwise hold a session apiece for the whole wait (its frame and its wait, some 700 bytes),
// and the memory they leave behind stays scattered among the parked records that outlive them.
// With 64 rather than 256, a thousand such connections leave about half a megabyte less behind,
// while busy keep-alive connections, whose next request comes within the wait, rarely reach it.
constexpr size_t kMostWaitingToPark = 64;
// At shutdown, how long a connection that has not sent its first request yet is waited for.
constexpr auto kFirstRequestAtShutdown = std::chrono::seconds(1);
// At shutdown the connections already queued on the listener are taken and served; no more than
// a full listen backlog can be queued, so anything past this many arrived during the drain.
constexpr size_t kMaxDrainedAtShutdown = 4096;

// True when bytes of a request wait unread in the socket. Used only at shutdown, to tell an idle
// connection from one whose next request has arrived but has not been read yet; only meaningful
// while no read on the socket is in flight.
bool requestWaiting(int fd) {
  char b;
  ssize_t n;
  do {
    n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Feeds the parser what the buffer already holds; stops when the message is complete or more
// bytes are needed. Returns a parse error, if any.
error_code parseBuffered(bhttp::basic_parser<true>& parser, beast::flat_buffer& buffer) {
  while (!parser.is_done() && buffer.size() > 0) {
    error_code ec;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) return {};
  }
  return {};
}

// The path part of a request target as sent; absolute-form targets lose scheme and authority.
std::string pathOf(std::string_view target) {
  if (!target.empty() && target[0] != '/' && target != "*") {
    const size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const size_t slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
    }
  }
  const size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  if (p.empty()) return "/";
  return std::string(p);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

namespace {

struct Worker;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Per-connection state that the worker's shutdown and deadline tasks look at; lives in the
// session frame and is only touched on the worker's own thread.
struct Conn {
  Socket* sock = nullptr;
  beast::flat_buffer* buffer = nullptr;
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
  ContextPtr ctx;  // of the request in progress
  Conn* prev = nullptr;
  Conn* next = nullptr;

  // True while nothing of a next request has arrived yet. A parked connection has no buffer.
  bool idle() const {
    return waitingForRequest && (!buffer || buffer->size() == 0) &&
           (!parser || !parser->got_some());
  }
};

// Bytes written to the socket that the caller has not taken up yet (sent but unacknowledged, or
// not sent); -1 when the socket does not say.
int unsentBytes(const Conn& conn) {
  int n = 0;
  return ::ioctl(conn.sock->native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
}

// Where the next read goes: at most kReadSize, as Beast's own reads take.
beast::flat_buffer::mutable_buffers_type readBuffers(beast::flat_buffer& buffer) {
  return buffer.prepare(beast::read_size(buffer, kReadSize));
}

// Takes a completed read into `buffer` and notes whether it emptied the socket (it took less than
// its `room`); true when it was the deadline sweep that ended it (a read that completed before the
// sweep cancelled it keeps its bytes and goes on).
bool readDone(beast::flat_buffer& buffer, Conn& conn, const error_code& ec, size_t n, size_t room) {
  buffer.commit(n);
  conn.drained = !ec && n < room;
  if (!conn.timedOut) return false;
  conn.timedOut = false;
  return ec == asio::error::operation_aborted;
}

// Reads what the socket holds now into `buffer`, without waiting (and without a trip through the
// event loop): would_block when nothing has come, eof when the peer has closed. Notes in `conn`
// whether the socket was left empty.
error_code readNow(int fd, beast::flat_buffer& buffer, Conn& conn) {
  const auto into = readBuffers(buffer);
  ssize_t n;
  do {
    n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  conn.drained = false;
  if (n > 0) {
    buffer.commit(static_cast<size_t>(n));
    conn.drained = static_cast<size_t>(n) < into.size();
    return {};
  }
  if (n == 0) return asio::error::eof;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    conn.drained = true;
    return asio::error::would_block;
  }
  return {errno, asio::error::get_system_category()};
}

// The peer's address as the logs show it; "@" for a peer without a name (a Unix socket's
// client). Kept out of the session so that the address storage is not part of every
// connection's frame.
std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string text;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) text = sockaddrText(ss, len);
  if (text.empty()) text = "@";
  return text;
}

// What one request needs until its answer is written: the read buffer, the request record, the
// answer's storage and the client watch. A connection takes one from its worker when a request's
// first bytes arrive and gives it back when it goes idle, so an idle connection holds none, and
// storage that grew for earlier requests serves the next ones instead of being allocated again.
struct Exchange {
  beast::flat_buffer buffer;  // bytes read and not yet parsed; empty when given back
  Request req;
  std::string body;  // response body
  Headers fields;    // response header fields
  std::string out;   // response head
  std::shared_ptr<Watch> watch;

  Exchange(asio::io_context& ioc, WatchQueue& watches)
      : watch(std::make_shared<Watch>(ioc, watches)) {}
};

// Exchanges kept per worker for connections that become busy again; more are freed.
constexpr size_t kSpareExchanges = 64;

// How an exchange ended for its connection.
enum class After { Close, KeepAlive, LookAgain };

struct Worker {
  Conn* conns = nullptr;  // intrusive list, worker thread only
  // Exchanges of connections that went idle (worker thread only). Declared before the io_context,
  // whose destruction ends the sessions still suspended.
  std::vector<std::unique_ptr<Exchange>> spare;
  std::atomic<uint64_t> requests{0};  // written by the worker's thread only
  size_t waitingToPark = 0;           // sessions in their short wait before parking
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
  // Client-gone watches waiting for kWatchDelay, and the tick that arms them (worker thread only).
  WatchQueue watches{ioc};
  // One timer for the deadlines of all the worker's connections, set for the earliest that may
  // have run out (worker thread only).
  asio::steady_timer deadlineTick{ioc};
  bool deadlineTickArmed = false;
  Clock::time_point deadlineTickAt;

  std::unique_ptr<Exchange> takeExchange() {
    if (spare.empty()) return std::make_unique<Exchange>(ioc, watches);
    auto ex = std::move(spare.back());
    spare.pop_back();
    return ex;
  }
  void giveBack(std::unique_ptr<Exchange> ex) {
    if (spare.size() >= kSpareExchanges) return;
    ex->buffer.clear();  // a closing connection may leave bytes it never parsed
    if (ex->buffer.capacity() > kKeepBufferCapacity) ex->buffer.shrink_to_fit();
    ex->req.ctx.reset();
    // Storage that grew for one large request is not kept.
    if (ex->body.capacity() > kKeepBufferCapacity) std::string().swap(ex->body);
    if (ex->req.body.capacity() > kKeepBufferCapacity) std::string().swap(ex->req.body);
    spare.push_back(std::move(ex));
  }
  void countRequest() {
    requests.store(requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void add(Conn* c) {
    c->next = conns;
    if (conns) conns->prev = c;
    conns = c;
  }
  void remove(Conn* c) {
    if (c->prev)
      c->prev->next = c->next;
    else
      conns = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    // Nothing left to watch: a pending tick would only keep the event loop from ending.
    if (!conns && deadlineTickArmed) {
      deadlineTickArmed = false;
      deadlineTick.cancel();
    }
  }
};

}  // namespace

// What a session starts from: the peer's address for the logs, whether the connection has
// answered a request, and when the wait for the next request's first byte ends.
struct SessionStart {
  std::string remote;
  bool answeredOne = false;
  Clock::time_point due;
};

struct Server::Impl {
  Handler handler;
  unsigned threadCount;
  Limits limits;
  // The shortest of the three waits: no deadline set from now on can run out sooner than this.
  std::chrono::nanoseconds shortestWait;
  // How late a deadline may be acted on, so that deadlines close together share one sweep.
  std::chrono::nanoseconds sweepSlack;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool serving = false;
  bool acceptDone = false;
  // Set when shutdown() returns, also at its deadline: serve() returns from then on even if the
  // accept loop could not be reached to end.
  bool shutdownReturned = false;
  Error acceptErr;
  std::atomic<bool> shuttingDown{false};
  std::atomic<size_t> connCount{0};

  std::unique_ptr<Acceptor> acceptor;  // lives on workers[0]
  size_t nextWorker = 0;               // round-robin over the workers; workers[0]'s thread only
  bool tcp = false;
  // Last member: destroying the io_contexts destroys suspended sessions, which still use the
  // members above.
  std::vector<std::unique_ptr<Worker>> workers;

  Impl(Handler h, unsigned threads, Limits l) : handler(std::move(h)), limits(l) {
    const Limits defaults;
    if (limits.maxBodyBytes == 0) limits.maxBodyBytes = defaults.maxBodyBytes;
    // Ten years stands for "for ever" and keeps every deadline far from the clock's end.
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 10);
    auto usable = [&](std::chrono::nanoseconds d, std::chrono::nanoseconds dflt) {
      return d.count() <= 0 ? dflt : std::min(d, kLongest);
    };
    limits.headerTimeout = usable(limits.headerTimeout, defaults.headerTimeout);
    limits.bodyTimeout = usable(limits.bodyTimeout, defaults.bodyTimeout);
    limits.idleTimeout = usable(limits.idleTimeout, defaults.idleTimeout);
    limits.writeTimeout = usable(limits.writeTimeout, defaults.writeTimeout);
    const auto shortestLimit = std::min(
        {limits.headerTimeout, limits.bodyTimeout, limits.idleTimeout, limits.writeTimeout});
    shortestWait = std::min<std::chrono::nanoseconds>(shortestLimit, kParkAfter);
    sweepSlack = std::clamp<std::chrono::nanoseconds>(
        shortestLimit / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
    threadCount = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threadCount; ++i) workers.push_back(std::make_unique<Worker>());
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

  void connectionEnded() {
    if (connCount.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  // Idle sessions are woken, not closed: a request may already have arrived, even have been read
  // into the session's buffer by a read whose completion has not run yet, and closing would
  // answer it with a reset. The session itself decides, once no read is in flight, whether a
  // request waits (it is answered with Connection: close) or the connection ends.
  void closeIdle(Worker& w) {
    for (Conn* c = w.conns; c; c = c->next) {
      if (c->idle()) {
        error_code ignored;
        c->sock->cancel(ignored);
      }
    }
  }

  void closeAll(Worker& w) {
    for (Conn* c = w.conns; c; c = c->next) {
      if (c->ctx) c->ctx->cancel(ErrCanceled);
      error_code ignored;
      c->sock->close(ignored);
    }
  }

  Worker& pickWorker() { return *workers[nextWorker++ % workers.size()]; }
  void startSession(Worker& w, Socket sock);
  void stopAccepting();

  // A connection's current read must end `d` from now, or at `at`.
  void setDeadline(Worker& w, Conn& c, std::chrono::nanoseconds d);
  void setDeadlineAt(Worker& w, Conn& c, Clock::time_point at);
  static void clearDeadline(Conn& c) { c.deadline = kNoDeadline; }
  void armDeadlineTick(Worker& w, Clock::time_point at);
  void sweepDeadlines(Worker& w);

  asio::awaitable<void> acceptLoop();
  struct Parked;
  void spawnSession(Worker& w, Socket sock, SessionStart start);
  asio::awaitable<void> session(Worker& w, Socket sock, SessionStart start);
  void park(Worker& w, Socket sock, SessionStart start);
  void unpark(std::unique_ptr<Parked> p, const error_code& ec);
  void waitParked(std::unique_ptr<Parked> p);
  asio::awaitable<After> exchange(Worker& w, Conn& conn, Socket& sock, Exchange& ex,
                                  const std::string& remote, bool answeredOne);
};

void Server::Impl::setDeadline(Worker& w, Conn& c, std::chrono::nanoseconds d) {
  setDeadlineAt(w, c, Clock::now() + d);
}

void Server::Impl::setDeadlineAt(Worker& w, Conn& c, Clock::time_point at) {
  c.deadline = at;
  // The tick is re-armed only for a deadline before its own; after the first sweep none is.
  if (!w.deadlineTickArmed || c.deadline < w.deadlineTickAt) armDeadlineTick(w, c.deadline);
}

void Server::Impl::armDeadlineTick(Worker& w, Clock::time_point at) {
  w.deadlineTickArmed = true;
  w.deadlineTickAt = at;
  // Re-arming cancels a wait still pending; one that already completed finds a sweep to do,
  // which is harmless.
  w.deadlineTick.expires_at(at + sweepSlack);
  w.deadlineTick.async_wait([this, &w](const error_code& ec) {
    if (!ec) sweepDeadlines(w);
  });
}

// Ends the reads whose deadline has passed, and sets the tick for the next one that may pass.
// The connections' deadlines are only stored, never given timers of their own: an idle
// connection costs one time stamp, and a busy one does no timer work per request.
void Server::Impl::sweepDeadlines(Worker& w) {
  const auto now = Clock::now();
  // A deadline set after this sweep is at least the shortest wait away, so a tick at that
  // distance never comes after it.
  auto next = now + shortestWait;
  bool waiting = false;
  for (Conn* c = w.conns; c; c = c->next) {
    if (c->deadline == kNoDeadline) continue;
    if (c->deadline <= now && c->writing) {
      // The socket's own buffer hides a caller that is still reading from the writes: as long
      // as it holds less than when last looked at, the caller is taking the answer up.
      const int unsent = unsentBytes(*c);
      if (unsent >= 0 && unsent < c->unsent) {
        c->unsent = unsent;
        c->deadline = now + limits.writeTimeout;
      }
    }
    if (c->deadline <= now) {
      c->deadline = kNoDeadline;
      c->timedOut = true;
      error_code ignored;
      c->sock->cancel(ignored);
      continue;
    }
    waiting = true;
    next = std::min(next, c->deadline);
  }
  if (waiting) {
    armDeadlineTick(w, next);
  } else {
    w.deadlineTickArmed = false;
  }
}

// g++ 12 reports the frame's allocation (Asio's aligned operator new) and its release as a
// mismatched pair here; a false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Server::Impl::session(Worker& w, Socket sock, SessionStart start) {
  Conn conn;
  conn.sock = &sock;
  w.add(&conn);
  bool parked = false;  // the connection went on as a parked one
  // Runs however the frame ends: normally, by an exception, or destroyed with its io_context.
  struct Leave {
    Impl* im;
    Worker& w;
    Conn& c;
    const bool& parked;
    ~Leave() {
      w.remove(&c);
      if (!parked) im->connectionEnded();
    }
  } leave{this, w, conn, parked};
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
  // allowance after the connection's start, later the idle allowance after the last answer.
  Clock::time_point due = start.due;
  setDeadlineAt(w, conn, due);
  bool firstRequestGrace = false;  // given once, at shutdown, to a connection yet to ask

  for (;;) {
    // Once shutting down, only a request that has already arrived is still served (its answer
    // then closes the connection); with nothing waiting the connection ends here. No read is in
    // flight at this point, so every byte taken from the socket is in the exchange's buffer and
    // the peek sees the rest. A connection that has not sent its first request yet was opened
    // moments ago (or taken from the listener's queue by the shutdown itself) by a caller that
    // writes right after connecting: it gets a short while for that request rather than an
    // answerless close.
    const bool nothingBuffered = !ex || ex->buffer.size() == 0;
    if (shuttingDown.load(std::memory_order_acquire) && nothingBuffered &&
        !requestWaiting(sock.native_handle())) {
      if (answeredOne || firstRequestGrace) break;
      firstRequestGrace = true;
      due = std::min(due, Clock::now() + kFirstRequestAtShutdown);
      setDeadlineAt(w, conn, due);
    }
    if (nothingBuffered) {
      // Nothing of a next request yet: the connection idles holding neither an exchange nor a
      // read buffer, only its socket and this frame, until the socket has bytes to read. A look
      // at the socket first finds a request already there without a trip through the event loop.
      // After a read that emptied the socket the look is left out, a system call less per
      // request: arming the wait looks again, as Asio re-registers the descriptor for every
      // readiness wait and the kernel then reports bytes or an end of stream already there.
      giveBack();
      const ClientState seen = conn.drained ? ClientState::Quiet : lookAtClient(sock);
      if (seen == ClientState::Gone) break;
      if (seen == ClientState::Quiet) {
        conn.waitingForRequest = true;
        const Clock::time_point parkAt = Clock::now() + kParkAfter;
        // Nothing parks during a shutdown, so its wait keeps the request's own deadline.
        const bool parkFirst = parkAt < due && !shuttingDown.load(std::memory_order_acquire);
        if (parkFirst && w.waitingToPark >= kMostWaitingToPark &&
            !shuttingDown.load(std::memory_order_acquire)) {
          parked = true;
          park(w, std::move(sock), SessionStart{remote, answeredOne, due});
          break;
        }
        setDeadlineAt(w, conn, parkFirst ? parkAt : due);
        if (parkFirst) ++w.waitingToPark;
        auto [wec] = co_await sock.async_wait(Socket::wait_read, kTuple);
        if (parkFirst) --w.waitingToPark;
        conn.waitingForRequest = false;
        // As for a read: a wait that completed before the deadline sweep cancelled it goes on.
        const bool expired = conn.timedOut && wec == asio::error::operation_aborted;
        conn.timedOut = false;
        if (expired && parkFirst && !shuttingDown.load(std::memory_order_acquire)) {
          parked = true;
          park(w, std::move(sock), SessionStart{remote, answeredOne, due});
          break;
        }
        if (expired) break;  // nothing was sent in time: the connection just ends
        if (wec == asio::error::operation_aborted && shuttingDown.load(std::memory_order_acquire) &&
            sock.is_open()) {
          continue;  // woken by the shutdown: look again for a request that arrived
        }
        if (wec) break;
        // The short wait before parking is over; the request's own deadline holds again (the first
        // request's head is due a head's allowance after the connection's start).
        setDeadlineAt(w, conn, due);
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
    const After after = co_await exchange(w, conn, sock, *ex, remote, answeredOne);
    conn.parser = nullptr;  // the exchange's, gone with it
    if (after == After::Close) break;
    if (after == After::KeepAlive) {
      answeredOne = true;
      due = Clock::now() + limits.idleTimeout;
    }
  }

  giveBack();
  conn.parser = nullptr;
  conn.waitingForRequest = false;
  error_code ignored;
  if (sock.is_open()) {
    sock.shutdown(Socket::shutdown_send, ignored);
    sock.close(ignored);
  }
}

// One request on the connection: its head and body, the handler, the answer. Bytes of the
// request may already wait in the exchange's buffer.
asio::awaitable<After> Server::Impl::exchange(Worker& w, Conn& conn, Socket& sock, Exchange& ex,
                                              const std::string& remote, bool answeredOne) {
  beast::flat_buffer& buffer = ex.buffer;
  Request& req = ex.req;
  std::string& body = ex.body;
  Headers& fields = ex.fields;
  std::string& out = ex.out;
  const std::shared_ptr<Watch>& watch = ex.watch;
  // Writes what the socket did not take at once. The caller must take the answer up: each
  // write that makes progress renews its allowance, and so does the deadline sweep when the
  // socket holds fewer unsent bytes than before. A caller that takes up nothing for the write
  // wait loses the connection.
  // (The buffers are taken by value: the coroutine starts only when awaited.)
  auto writeRest = [&](auto bufs) -> asio::awaitable<error_code> {
    auto renew = [&](const error_code& wec, size_t) -> size_t {
      if (wec) return 0;
      conn.unsent = unsentBytes(conn);
      setDeadline(w, conn, limits.writeTimeout);
      return kMostPerWrite;
    };
    conn.writing = true;
    auto [wec, n] = co_await asio::async_write(sock, bufs, renew, kTuple);
    conn.writing = false;
    clearDeadline(conn);
    conn.timedOut = false;
    co_return wec;
  };
  auto writeRaw = [&](std::string_view text) { return writeRest(asio::buffer(text)); };
  // Set when the deadline sweep ended a read.
  bool expired = false;

  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.headers.clear();
  req.body.clear();
  RequestParser parser(req, limits.maxBodyBytes);
  conn.parser = &parser;
  conn.waitingForRequest = true;
  // Whether a byte of this request has come: a deadline then earns an answer, and on a kept-
  // alive connection the head's allowance starts with it.
  bool begun = buffer.size() > 0;
  if (answeredOne) setDeadline(w, conn, begun ? limits.headerTimeout : limits.idleTimeout);

  // The head, and whatever of the body came with it: what is buffered is parsed at once rather
  // than through another read, whose immediate completion costs a trip through the event loop.
  error_code ec;
  for (;;) {
    ec = parseBuffered(parser, buffer);
    if (ec || parser.is_header_done()) break;
    const auto into = readBuffers(buffer);
    auto [rec, n] = co_await sock.async_read_some(into, kTuple);
    expired = readDone(buffer, conn, rec, n, into.size());
    if (n > 0 && !begun) {
      begun = true;
      if (answeredOne) setDeadline(w, conn, limits.headerTimeout);
    }
    if (rec) {
      ec = rec;
      break;
    }
  }
  conn.waitingForRequest = false;
  if (!expired && ec == asio::error::operation_aborted &&
      shuttingDown.load(std::memory_order_acquire) && buffer.size() == 0 && !parser.got_some() &&
      sock.is_open()) {
    co_return After::LookAgain;  // woken by the shutdown while idle: look again
  }
  // The rest of the body; it must keep coming, each read renewing the deadline.
  if (!ec && !parser.is_done()) {
    clearDeadline(conn);
    if (parser.expectContinue && parser.version >= 11) {
      if (co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n")) co_return After::Close;
    }
    while (!ec && !parser.is_done()) {
      setDeadline(w, conn, limits.bodyTimeout);
      const auto into = readBuffers(buffer);
      auto [rec, n] = co_await sock.async_read_some(into, kTuple);
      expired = readDone(buffer, conn, rec, n, into.size());
      ec = rec ? rec : parseBuffered(parser, buffer);
    }
  }
  clearDeadline(conn);

  // A body cut short by a read error or a malformed chunk is used as far as it came, and the
  // connection ends after the answer. Framing faults of the head are refused before any of the
  // body is read; a body over the limit or too slow is refused as such.
  bool bodyCut = false;
  if (ec) {
    if (!sock.is_open() || (expired && !begun)) co_return After::Close;
    const bool isHead = req.method == "HEAD";
    std::string_view answer;  // the refusal that ends the connection
    if (expired) {
      answer = refusal(out, body, 408, "request timeout", isHead);
    } else if (ec == bhttp::error::body_limit) {
      logger::Log().warnf("http: request body too large: method={} path={} limit={}",
                          logSafe(req.method), logSafe(pathOf(req.target)), limits.maxBodyBytes);
      answer = refusal(out, body, 413, "request body too large", isHead);
    } else if (parser.refusal == 501) {
      answer = refusal(out, body, 501, "unsupported transfer encoding", isHead);
    } else if (!parser.headAccepted) {
      // A malformed request is answered once and the connection ends; a peer that went away
      // mid-request or never sent one gets nothing.
      if (ec.category() != bhttp::make_error_code(bhttp::error::need_more).category() ||
          ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
          !parser.got_some()) {
        co_return After::Close;
      }
      answer = ec == bhttp::error::header_limit
                   ? std::string_view(
                         "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\n\r\n"
                         "431 Request Header Fields Too Large")
                   : std::string_view(
                         "HTTP/1.1 400 Bad Request\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\n\r\n"
                         "400 Bad Request");
    }
    if (!answer.empty()) {
      w.countRequest();
      co_await writeRaw(answer);
      co_return After::Close;
    }
    bodyCut = true;
  }
  conn.parser = nullptr;
  w.countRequest();

  req.path = pathOf(req.target);
  auto ctx = Context::make();
  req.ctx = ctx;
  conn.ctx = ctx;
  const bool isHead = req.method == "HEAD";
  bool keepAlive = parser.keep_alive() && !bodyCut;
  const int version = parser.version;

  // Watch for the client going away while the handler runs, but only once its work asks about
  // cancellation (a handler that answers at once never does, and saves the system calls). A
  // FIN that came before the wait is armed would raise no new readiness event, so the watch
  // looks once right away; the readiness wait itself follows only for work that is still
  // running after kWatchDelay.
  watch->generation++;
  watch->ctx = ctx;
  watch->active = true;
  watch->armed = false;
  watch->sock = &sock;
  ctx->cancelState().setWatcher(watch, watch->generation);

  BufferedWriter writer(body, fields);
  bool failed = false;
  try {
    co_await handler(req, writer);
  } catch (const std::exception& e) {
    failed = true;
    logger::Log().errorf("http: panic serving {}: {}", logSafe(remote), logSafe(e.what()));
  } catch (...) {
    failed = true;
    logger::Log().errorf("http: panic serving {}: unknown exception", logSafe(remote));
  }
  ctx->cancelState().setWatcher(nullptr);
  // A wait still pending is left alone rather than cancelled (which would cost a trip through
  // the event loop): it ends with the socket's next readiness, typically the next request, or
  // with its close, and then finds itself outdated. Meanwhile the next read simply queues
  // behind it.
  watch->active = false;
  watch->ctx.reset();
  conn.ctx.reset();
  if (failed || !sock.is_open()) co_return After::Close;

  if (shuttingDown.load(std::memory_order_acquire)) keepAlive = false;

  auto bufs = answerBuffers(out, writer, keepAlive, isHead, version);
  // An answer usually fits the socket's send buffer: write it now, and leave only what does
  // not fit to an asynchronous write (which would otherwise cost a trip through the event
  // loop even when it completes at once).
  error_code wec = sendNow(sock.native_handle(), bufs);
  if (!wec && asio::buffer_size(bufs) > 0) wec = co_await writeRest(bufs);
  if (wec || !keepAlive) co_return After::Close;

  if (buffer.size() == 0 && buffer.capacity() > kKeepBufferCapacity) buffer.shrink_to_fit();
  if (body.capacity() > kKeepBufferCapacity) std::string().swap(body);
  if (req.body.capacity() > kKeepBufferCapacity) std::string().swap(req.body);
  req.ctx.reset();
  co_return After::KeepAlive;
}
#pragma GCC diagnostic pop

// A connection parked after kParkAfter without a byte of its next request: no session frame, no
// buffer, only this record and a readiness wait. It stays in its worker's list, so the deadline
// sweep and the shutdown treat it as any waiting connection.
struct Server::Impl::Parked {
  Impl* im;
  Worker& w;
  Socket sock;
  SessionStart start;
  Conn conn;
  bool handedOver = false;  // the connection went on in a new session

  Parked(Impl* i, Worker& wk, Socket s, SessionStart st)
      : im(i), w(wk), sock(std::move(s)), start(std::move(st)) {
    conn.sock = &sock;
    conn.waitingForRequest = true;
    w.add(&conn);
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;
  // Also runs when the io_context is destroyed with the wait still pending.
  ~Parked() {
    w.remove(&conn);
    if (handedOver) return;
    error_code ignored;
    if (sock.is_open()) {
      sock.shutdown(Socket::shutdown_send, ignored);
      sock.close(ignored);
    }
    im->connectionEnded();
  }
};

void Server::Impl::park(Worker& w, Socket sock, SessionStart start) {
  auto p = std::make_unique<Parked>(this, w, std::move(sock), std::move(start));
  // Bytes may have come since the session last looked; they would raise no new readiness event.
  switch (lookAtClient(p->sock)) {
    case ClientState::Gone:
      return;                   // the record closes the connection
    case ClientState::Present:  // taken up from the event loop, not inside the ending session
      asio::post(w.ioc, [this, p = std::move(p)]() mutable { unpark(std::move(p), {}); });
      return;
    case ClientState::Quiet:
      break;
  }
  setDeadlineAt(w, p->conn, p->start.due);
  waitParked(std::move(p));
}

void Server::Impl::waitParked(std::unique_ptr<Parked> p) {
  Socket& waiting = p->sock;
  waiting.async_wait(Socket::wait_read, [this, p = std::move(p)](const error_code& ec) mutable {
    unpark(std::move(p), ec);
  });
}

// The parked connection's wait ended: bytes came, the deadline passed, the shutdown woke it, or
// the socket was closed.
void Server::Impl::unpark(std::unique_ptr<Parked> p, const error_code& ec) {
  Conn& c = p->conn;
  const bool expired = c.timedOut && ec == asio::error::operation_aborted;
  c.timedOut = false;
  if (expired) return;  // nothing was sent in time: the record closes the connection
  const bool shutdownWake = ec == asio::error::operation_aborted &&
                            shuttingDown.load(std::memory_order_acquire) && p->sock.is_open();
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
  Worker& w = p->w;
  Socket sock = std::move(p->sock);
  SessionStart start = std::move(p->start);
  p.reset();
  spawnSession(w, std::move(sock), std::move(start));
}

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
  for (;;) {
    Worker& w = pickWorker();
    auto [ec, sock] = co_await acceptor->async_accept(w.ioc, kTuple);
    if (ec) {
      if (shuttingDown.load() || ec == asio::error::operation_aborted) break;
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
        addr = sockaddrText(ss, len);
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
    startSession(w, std::move(sock));
  }
}

void Server::Impl::startSession(Worker& w, Socket sock) {
  if (tcp) {
    const int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  connCount.fetch_add(1);
  std::string remote = peerText(sock.native_handle());
  spawnSession(w, std::move(sock),
               SessionStart{std::move(remote), false, Clock::now() + limits.headerTimeout});
}

void Server::Impl::spawnSession(Worker& w, Socket sock, SessionStart start) {
  asio::co_spawn(w.ioc, session(w, std::move(sock), std::move(start)), [](std::exception_ptr e) {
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

// Runs on workers[0], the acceptor's thread. Connections that clients opened before the shutdown
// are still queued on the listener; closing it would reset them, so take what is queued right
// now (without waiting) and let their sessions answer what they sent. Then close the listener,
// which ends a pending accept with operation_aborted.
void Server::Impl::stopAccepting() {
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
    startSession(w, std::move(sock));
  }
  error_code ignored;
  acceptor->close(ignored);
}

Server::Server(Handler handler, unsigned threads, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), threads, limits)) {}

Server::~Server() {
  {
    std::unique_lock lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  if (impl_->started) {
    Impl* im = impl_.get();
    if (im->acceptor) {
      asio::post(im->workers[0]->ioc, [im] {
        error_code ignored;
        im->acceptor->close(ignored);
      });
    }
    for (auto& w : im->workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [im, wp] { im->closeAll(*wp); });
    }
    // Give the sessions a moment to unwind on their own, then stop whatever still runs.
    {
      std::unique_lock lock(im->mu);
      im->cv.wait_for(lock, std::chrono::seconds(1), [&] {
        return im->connCount.load() == 0 && (!im->serving || im->acceptDone);
      });
    }
    for (auto& w : im->workers) w->ioc.stop();
    im->joinThreads();
  }
}

Error Server::serve(Listener listener) {
  Impl* im = impl_.get();
  std::unique_lock lock(im->mu);
  if (im->shuttingDown) return ErrServerClosed;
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
  if (im->shuttingDown) return ErrServerClosed;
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
    im->shuttingDown = true;
    if (!im->started) return {};
    // Posted while the flag is set under the lock, so whoever sees the flag knows these are
    // queued. The listener is closed, not just cancelled: a cancel that lands between an
    // accept's completion and the next accept is lost, and the loop would wait for ever.
    if (im->acceptor) asio::post(im->workers[0]->ioc, [im] { im->stopAccepting(); });
    for (auto& w : im->workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [im, wp] { im->closeIdle(*wp); });
    }
  }
  bool finished;
  {
    std::unique_lock lock(im->mu);
    finished = im->cv.wait_until(lock, deadline, [&] {
      return im->connCount.load() == 0 && (!im->serving || im->acceptDone);
    });
  }
  if (!finished) {
    // Out of time: cut the remaining requests off; their answers are dropped.
    for (auto& w : im->workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [im, wp] { im->closeAll(*wp); });
    }
    return ErrDeadlineExceeded;
  }
  im->joinThreads();
  return {};
}

}  // namespace kap::http
