#include "common/http/exchange.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <string_view>

#include "common/base/socket_write.h"
#include "common/base/strfmt.h"
#include "common/http/request_read.h"
#include "common/http/response_head.h"
#include "common/logger/logger.h"

namespace kap::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most one asynchronous write hands the socket at a time (what Asio's transfer_all takes).
constexpr size_t kMostPerWrite = 65536;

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

// How reading a request went, beside the read's or the parser's error.
enum class ReadEnd { Read, LookAgain, Close };
struct RequestRead {
  error_code ec;
  // Whether a byte of this request has come: a deadline then earns an answer, and on a kept-
  // alive connection the head's allowance starts with it.
  bool begun = false;
  bool expired = false;  // the deadline sweep ended a read
  // The body would have passed what all connections may hold at once: refused with 503.
  bool busy = false;
  ReadEnd end = ReadEnd::Read;
};

// A request answered on its head alone keeps its connection only when the rest of its declared
// body is at most this long: it is then read and thrown away. A longer or chunked one is not read
// at all, and the connection ends after the answer.
constexpr uint64_t kMostDiscarded = 64 * 1024;

// g++ 12 reports the frame's allocation (Asio's aligned operator new) and its release as a
// mismatched pair in the coroutines below; a false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The write wait: writes what the socket did not take at once. The caller must take the answer
// up: each write that makes progress renews its allowance, and so does the deadline sweep when
// the socket holds fewer unsent bytes than before. A caller that takes up nothing for the write
// wait loses the connection. (The buffers are taken by value: the coroutine starts only when
// awaited.)
template <typename Buffers>
asio::awaitable<error_code> writeRest(const SessionEnv& env, Worker& w, Conn& conn, Socket& sock,
                                      Buffers bufs) {
  auto renew = [&](const error_code& wec, size_t) -> size_t {
    if (wec) return 0;
    conn.unsent = unsentBytes(conn.sock->native_handle());
    w.setDeadline(conn, env.limits.writeTimeout);
    return kMostPerWrite;
  };
  conn.writing = true;
  auto [wec, n] = co_await asio::async_write(sock, bufs, renew, kTuple);
  conn.writing = false;
  Worker::clearDeadline(conn);
  conn.timedOut = false;
  co_return wec;
}

// Reads the rest of a request head that the buffer did not hold whole.
asio::awaitable<void> readHead(const SessionEnv& env, Worker& w, Conn& conn, Socket& sock,
                               beast::flat_buffer& buffer, RequestParser& parser, bool answeredOne,
                               RequestRead& r) {
  while (!parser.is_header_done()) {
    const auto into = readBuffers(buffer);
    auto [rec, n] = co_await sock.async_read_some(into, kTuple);
    r.expired = readDone(buffer, conn, rec, n, into.size());
    if (n > 0 && !r.begun) {
      r.begun = true;
      if (answeredOne) w.setDeadlineAt(conn, env.headDue());
    }
    if (rec) {
      r.ec = rec;
      break;
    }
    r.ec = parseHead(parser, buffer);
    if (r.ec) break;
  }
  conn.waitingForRequest = false;
  if (!r.expired && r.ec == asio::error::operation_aborted && env.stopping() &&
      buffer.size() == 0 && !parser.got_some() && sock.is_open()) {
    r.end = ReadEnd::LookAgain;  // woken by the shutdown while idle: look again
  }
}

// With a `hold`, what the body has grown to is held against the server's body budget as it
// grows (a declared length is held whole before this); false, and `r.busy` set, past the budget.
bool bodyHeld(const std::string& body, BodyHold* hold, RequestRead& r) {
  if (!hold || hold->holdAtLeast(body.size())) return true;
  r.busy = true;
  return false;
}

// Takes what the buffer holds of the body; true when more is to be read from the socket. Most
// bodies come whole with their head, and then no read, and no coroutine frame, is needed.
bool moreBodyToRead(beast::flat_buffer& buffer, RequestParser& parser, const std::string& body,
                    BodyHold* hold, RequestRead& r) {
  r.ec = parseBuffered(parser, buffer);
  return !r.ec && bodyHeld(body, hold, r) && !parser.is_done();
}

// Reads the rest of the body once the buffer's part is taken (moreBodyToRead); it must keep
// coming, each read renewing the deadline, and is held against the body budget as it grows.
asio::awaitable<void> readBody(const SessionEnv& env, Worker& w, Conn& conn, Socket& sock,
                               beast::flat_buffer& buffer, RequestParser& parser,
                               const std::string& body, BodyHold* hold, RequestRead& r) {
  if (parser.expectContinue && parser.version >= 11) {
    if (co_await writeRest(env, w, conn, sock,
                           asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")))) {
      r.end = ReadEnd::Close;
      co_return;
    }
  }
  while (!r.ec && !parser.is_done()) {
    w.setDeadline(conn, env.limits.bodyTimeout);
    const auto into = readBuffers(buffer);
    auto [rec, n] = co_await sock.async_read_some(into, kTuple);
    r.expired = readDone(buffer, conn, rec, n, into.size());
    r.ec = rec ? rec : parseBuffered(parser, buffer);
    if (!r.ec && !bodyHeld(body, hold, r)) co_return;
  }
}

#pragma GCC diagnostic pop

// What a request that could not be read whole earns: silence, a refusal after which the
// connection ends, or neither: a body cut short by a read error or a malformed chunk is used as
// far as it came, and the connection ends after the answer. Framing faults of the head are
// refused before any of the body is read; a body over the limit or too slow is refused as such.
struct Refusal {
  bool silent = false;      // the connection just ends
  std::string_view answer;  // written, then the connection ends; empty: serve the cut body
};

Refusal refusalFor(const RequestRead& r, const RequestParser& parser, Exchange& ex, SessionEnv& env,
                   bool open) {
  if (!open || (r.expired && !r.begun)) return {.silent = true};
  const Request& req = ex.req;
  const bool isHead = req.method == "HEAD";
  if (r.busy) {
    // Many callers at once, not a fault of this one: a line a minute says how many were sent
    // away.
    if (const uint64_t n = env.bodies.refusedDue(Clock::now()); n > 0) {
      logger::Log().warnf(
          "http: request bodies held at once reached their budget of {} bytes: {} request(s) "
          "refused with 503 since the last such line",
          env.limits.maxBodyBuffer, n);
    }
    return {.answer = refusal(ex.out, ex.body, 503, "server busy", isHead, "1")};
  }
  if (r.expired) return {.answer = refusal(ex.out, ex.body, 408, "request timeout", isHead)};
  if (r.ec == bhttp::error::body_limit) {
    logger::Log().warnf("http: request body too large: method={} path={} limit={}",
                        logText(req.method), logText(pathOf(req.target)), env.limits.maxBodyBytes);
    return {.answer = refusal(ex.out, ex.body, 413, "request body too large", isHead)};
  }
  if (parser.refusal == 501) {
    return {.answer = refusal(ex.out, ex.body, 501, "unsupported transfer encoding", isHead)};
  }
  if (!parser.headAccepted) {
    // A malformed request is answered once and the connection ends; a peer that went away
    // mid-request or never sent one gets nothing.
    const error_code& ec = r.ec;
    if (ec.category() != bhttp::make_error_code(bhttp::error::need_more).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        !parser.got_some()) {
      return {.silent = true};
    }
    return {.answer = ec == bhttp::error::header_limit ? kHeadTooLargeRefusal : kBadRequestRefusal};
  }
  return {};
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<After> exchange(SessionEnv& env, Worker& w, Conn& conn, Socket& sock, Exchange& ex,
                                const std::string& remote, bool answeredOne) {
  beast::flat_buffer& buffer = ex.buffer;
  Request& req = ex.req;
  std::string& body = ex.body;
  Headers& fields = ex.fields;
  std::string& out = ex.out;
  const std::shared_ptr<Watch>& watch = ex.watch;
  const Limits& limits = env.limits;

  // Read the request's head. What is buffered is parsed at once rather than through another
  // read, whose immediate completion costs a trip through the event loop; only a head that has
  // not come whole waits on the socket.
  req.method.clear();
  req.target.clear();
  req.path.clear();
  req.headers.clear();
  req.body.clear();
  req.bodyUnread = false;
  req.admittedTo = nullptr;
  RequestParser parser(req, limits.maxBodyBytes);
  conn.parser = &parser;
  conn.waitingForRequest = true;
  conn.idleSince = kNoDeadline;
  RequestRead r{.begun = buffer.size() > 0};
  r.ec = parseHead(parser, buffer);
  if (!r.ec && !parser.is_header_done()) {
    // Only a head that has to be waited for needs a deadline.
    if (answeredOne) w.setDeadlineAt(conn, r.begun ? env.headDue() : env.idleDue());
    co_await readHead(env, w, conn, sock, buffer, parser, answeredOne, r);
    if (r.end == ReadEnd::LookAgain) co_return After::LookAgain;
  } else {
    conn.waitingForRequest = false;
  }
  conn.headSince = kNoDeadline;
  Worker::clearDeadline(conn);

  // Judge it on its head: a request that will be refused whatever its body holds (no route, a
  // credential its guard refuses) has no byte of its body kept. A short declared rest is read
  // and thrown away, so that the connection can go on; a longer or chunked one is not read, and
  // the connection ends after the answer.
  BodyHold hold(env.bodies);
  bool bodyLeft = false;  // a body not read: the connection ends after the answer
  ContextPtr ctx;         // the request's own; admission may derive one from it for req.ctx
  if (!r.ec) {
    req.path = pathOf(req.target);
    ctx = Context::make();
    req.ctx = ctx;
    const bool admitted = !env.admission || env.admission(req);
    if (!admitted) {
      req.bodyUnread = true;
      parser.discardBody();
      const auto rest = parser.content_length_remaining();
      if (!parser.is_done() && (!rest || *rest > kMostDiscarded || parser.expectContinue)) {
        bodyLeft = true;
      }
    } else if (const auto declared = parser.content_length();
               declared && !hold.holdAtLeast(*declared)) {
      r.busy = true;
    }
    BodyHold* const holding = admitted ? &hold : nullptr;
    if (!bodyLeft && !r.busy && !parser.is_done() &&
        moreBodyToRead(buffer, parser, req.body, holding, r)) {
      co_await readBody(env, w, conn, sock, buffer, parser, req.body, holding, r);
      if (r.end == ReadEnd::Close) co_return After::Close;
    }
    Worker::clearDeadline(conn);
  }

  // Refuse it, if it could not be read whole.
  bool bodyCut = false;
  if (r.ec || r.busy) {
    const Refusal no = refusalFor(r, parser, ex, env, sock.is_open());
    if (no.silent) co_return After::Close;
    if (!no.answer.empty()) {
      w.countRequest();
      co_await writeRest(env, w, conn, sock, asio::buffer(no.answer));
      co_return After::Close;
    }
    bodyCut = true;
  }
  conn.parser = nullptr;
  w.countRequest();

  // Handle it.
  if (!ctx) {
    ctx = Context::make();
    req.ctx = ctx;
  }
  conn.ctx = ctx;
  const bool isHead = req.method == "HEAD";
  bool keepAlive = parser.keep_alive() && !bodyCut && !bodyLeft && !parser.closeAfterAnswer;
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
    co_await env.handler(req, writer);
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

  // Write the answer.
  if (env.stopping()) keepAlive = false;
  auto bufs = answerBuffers(out, writer, keepAlive, isHead, version);
  // An answer usually fits the socket's send buffer: write it now, and leave only what does
  // not fit to an asynchronous write (which would otherwise cost a trip through the event
  // loop even when it completes at once).
  error_code wec = sendNow(sock.native_handle(), bufs);
  if (!wec && asio::buffer_size(bufs) > 0) wec = co_await writeRest(env, w, conn, sock, bufs);
  if (wec || !keepAlive) co_return After::Close;

  if (buffer.size() == 0 && buffer.capacity() > kKeepBufferCapacity) buffer.shrink_to_fit();
  if (body.capacity() > kKeepBufferCapacity) std::string().swap(body);
  if (req.body.capacity() > kKeepBufferCapacity) std::string().swap(req.body);
  req.ctx.reset();
  co_return After::KeepAlive;
}
#pragma GCC diagnostic pop

}  // namespace kap::http::detail
