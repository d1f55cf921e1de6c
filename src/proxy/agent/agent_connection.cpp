#include "proxy/agent/agent_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/base/socket_write.h"
#include "proxy/agent/connection_pool.h"

namespace kap::agent {

namespace asio = boost::asio;

using stream_protocol = asio::local::stream_protocol;
using boost::system::error_code;

const Error ErrAgentUnreachable = newError("agent is unreachable");
const Error ErrBrokenConnection = newError("broken connection");
const Error ErrPoolClosed = newError("connection pool is closed");

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The descriptor and whether the exchange's deadline cut it short. The deadline watcher runs on
// its own thread and acts only through this state, under its mutex: it aborts the I/O by
// shutting the socket down, which is safe from any thread; the owner closes the descriptor.
struct AgentConnection::Shared {
  std::mutex mu;
  int fd = -1;
  bool timedOut = false;

  void abortLocked() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

void AgentConnection::expire(void* shared) {
  auto& s = *static_cast<Shared*>(shared);
  std::lock_guard lk(s.mu);
  s.timedOut = true;
  s.abortLocked();
}

struct AgentConnection::Io {
  explicit Io(const asio::any_io_executor& ex) : executor(ex), sock(ex) {}
  asio::any_io_executor executor;
  stream_protocol::socket sock;
};

AgentConnection::AgentConnection(int fd, std::string socketPath, std::chrono::nanoseconds maxIdle)
    : shared_(std::make_shared<Shared>()),
      socketPath_(std::move(socketPath)),
      lastUsed_(Clock::now()),
      maxIdle_(maxIdle) {
  shared_->fd = fd;
}

AgentConnection::~AgentConnection() {
  Close();
  // Wherever a connection ends, its place under the pool's limits ends with it.
  if (auto pool = tie_.pool.lock()) pool->connectionEnded(tie_.held ? &tie_.holder : nullptr);
}

bool AgentConnection::closed() const {
  std::lock_guard lk(shared_->mu);
  return shared_->fd < 0;
}

Error AgentConnection::Close() {
  detach();
  std::lock_guard lk(shared_->mu);
  if (shared_->fd < 0) return {};
  int rc = ::close(shared_->fd);
  int saved = errno;
  shared_->fd = -1;
  if (rc != 0) {
    return newError("close unix " + socketPath_ + ": " +
                    error_code(saved, boost::system::system_category()).message());
  }
  return {};
}

bool AgentConnection::IsValid() const { return Clock::now() - lastUsed_ <= maxIdle_; }

void AgentConnection::Touch(const http::ContextPtr& ctx) {
  auto now = Clock::now();
  auto deadline = ctx && ctx->deadline()
                      ? *ctx->deadline()
                      : now + std::chrono::duration_cast<Clock::duration>(kDefaultDeadline);
  writeDeadline_ = deadline;
  readDeadline_ = deadline;
  lastUsed_ = now;
  // The context's cancellation is deliberately not watched: a caller who goes away once the
  // exchange has begun does not cut it short. Only the deadline does, so the connection stays
  // in step with the agent and can go back to the pool.
  std::lock_guard lk(shared_->mu);
  shared_->timedOut = false;
}

void AgentConnection::attach(const asio::any_io_executor& ex) {
  if (io_ && io_->executor == ex) return;
  if (io_) {
    disarm();
    error_code ignored;
    io_->sock.release(ignored);
    io_.reset();
  }
  int fd;
  {
    std::lock_guard lk(shared_->mu);
    fd = shared_->fd;
  }
  auto io = std::make_unique<Io>(ex);
  error_code ec;
  if (fd >= 0) io->sock.assign(stream_protocol(), fd, ec);
  // On failure the socket stays closed and the next operation reports it.
  io_ = std::move(io);
}

void AgentConnection::park() { disarm(); }

bool AgentConnection::cutShort() const {
  std::lock_guard lk(shared_->mu);
  return shared_->timedOut;
}

bool AgentConnection::boundTo(const asio::any_io_executor& ex) const {
  return io_ && io_->executor == ex;
}

asio::execution_context* AgentConnection::boundContext() const {
  return io_ ? &asio::query(io_->executor, asio::execution::context) : nullptr;
}

void AgentConnection::detach() {
  park();
  if (io_) {
    error_code ignored;
    if (io_->sock.is_open()) io_->sock.release(ignored);  // the descriptor stays ours
    io_.reset();
  }
}

Error AgentConnection::ioError(std::string_view op, const error_code& ec) const {
  bool timedOut;
  {
    std::lock_guard lk(shared_->mu);
    timedOut = shared_->timedOut;
  }
  if (timedOut) return newError(std::string(op) + " unix " + socketPath_ + ": i/o timeout");
  if (ec == asio::error::eof) return newError("EOF");
  return newError(std::string(op) + " unix " + socketPath_ + ": " + ec.message());
}

// Arms the exchange's deadline unless it is armed already: when it passes first, the socket is
// shut down and the pending operation fails. Returns false when the deadline has already passed.
bool AgentConnection::ensureDeadline(Clock::time_point deadline) {
  if (deadlineArmed_) return true;
  if (Clock::now() >= deadline) {
    std::lock_guard lk(shared_->mu);
    shared_->timedOut = true;
    return false;
  }
  deadlineNode_.onExpiry = &AgentConnection::expire;
  deadlineNode_.target = shared_.get();
  ExchangeDeadlines::instance().add(deadlineNode_, deadline);
  deadlineArmed_ = true;
  return true;
}

void AgentConnection::disarm() {
  if (!deadlineArmed_) return;
  deadlineArmed_ = false;
  ExchangeDeadlines::instance().remove(deadlineNode_);
}

asio::awaitable<Error> AgentConnection::WriteAsJsonWithEndline(const RPCRequest& value) {
  auto enc = encodeRequest(value);
  if (!enc) co_return enc.error();
  co_return co_await writeLine(*enc);
}

asio::awaitable<Error> AgentConnection::writeLine(std::string_view encoded) {
  attach(co_await asio::this_coro::executor);
  // One timer covers the write and the read that follows (both deadlines are the same
  // instant), so a healthy exchange arms it once.
  if (!ensureDeadline(writeDeadline_)) {
    co_return wrapText(ErrBrokenConnection, ioError("write", {}));
  }
  static const char kLineFeed = '\n';
  // One gathered write: the request and its line feed leave in a single system call, made right
  // here; only what the socket cannot take at once goes through an asynchronous write.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(encoded), asio::buffer(&kLineFeed, 1)};
  error_code ec = sendNow(io_->sock.native_handle(), bufs);
  if (!ec && asio::buffer_size(bufs) > 0) {
    auto [aec, an] = co_await asio::async_write(io_->sock, bufs, kTuple);
    ec = aec;
  }
  if (ec) {
    disarm();
    co_return wrapText(ErrBrokenConnection, ioError("write", ec));
  }
  co_return Error{};
}

asio::awaitable<Result<std::optional<json::Object>>> AgentConnection::ReadAsJsonWithEndline() {
  attach(co_await asio::this_coro::executor);
  size_t scanFrom = rpos_;
  for (;;) {
    size_t nl = rbuf_.find('\n', scanFrom);
    if (nl != std::string::npos) {
      disarm();
      std::string_view line(rbuf_.data() + rpos_, nl + 1 - rpos_);
      auto reply = decodeReply(line);
      rpos_ = nl + 1;
      if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        rpos_ = 0;
      }
      co_return reply;
    }
    if (!ensureDeadline(readDeadline_)) {
      rbuf_.clear();
      rpos_ = 0;
      co_return fail(wrapText(ErrBrokenConnection, ioError("read", {})));
    }
    // Keep only the unread bytes, then read into fresh room; the room grows with the line so
    // long replies cost few reads. The room is not zero-filled first: the read overwrites it at
    // once and only the bytes it read are kept.
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    scanFrom = rbuf_.size();
    size_t room = std::max(kReadBufferSize, rbuf_.size());
    rbuf_.resize_and_overwrite(scanFrom + room, [](char*, size_t size) { return size; });
    auto [ec, n] =
        co_await io_->sock.async_read_some(asio::buffer(rbuf_.data() + scanFrom, room), kTuple);
    rbuf_.resize(scanFrom + n);
    if (ec) {
      disarm();
      rbuf_.clear();
      rpos_ = 0;
      co_return fail(wrapText(ErrBrokenConnection, ioError("read", ec)));
    }
  }
}

asio::awaitable<Result<std::unique_ptr<AgentConnection>>> newAgentConnection(
    std::string socketPath, std::chrono::nanoseconds maxIdle,
    std::chrono::nanoseconds connectTimeout) {
  using namespace asio::experimental::awaitable_operators;
  // The limit starts now, whatever the request's own deadline.
  auto limit = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(connectTimeout);
  auto ex = co_await asio::this_coro::executor;

  auto connectError = [&](const error_code& ec, bool timedOut) -> Error {
    Error sys = newError("dial unix " + socketPath +
                         ": connect: " + (timedOut ? std::string("i/o timeout") : ec.message()));
    if (!timedOut && ec == boost::system::errc::no_such_file_or_directory) {
      return wrap("unix socket " + socketPath + " does not exist: " + sys.text(), sys);
    }
    if (!timedOut && ec == boost::system::errc::permission_denied) {
      return wrap("permission denied for unix socket " + socketPath + ": " + sys.text(), sys);
    }
    return wrap("failed to connect to unix socket " + socketPath + ": " + sys.text(), sys);
  };

  stream_protocol::endpoint ep;
  try {
    ep = stream_protocol::endpoint(socketPath);
  } catch (const boost::system::system_error& e) {
    co_return fail(connectError(e.code(), false));  // path too long for a Unix socket address
  }

  stream_protocol::socket sock(ex);
  error_code ec;
  sock.open(stream_protocol(), ec);
  if (ec) co_return fail(connectError(ec, false));
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);

  sock.non_blocking(true, ec);
  if (ec) co_return fail(connectError(ec, false));

  // A Unix socket whose listener's backlog is full answers a non-blocking connect with EAGAIN
  // and stays unconnected (it is not "in progress", so waiting for writability would wrongly
  // report success). Such an agent is not accepting: try again, a little later each time, until
  // the time limit.
  asio::steady_timer timer(ex);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      auto now = std::chrono::steady_clock::now();
      if (now >= limit) co_return fail(connectError({}, true));
      timer.expires_at(std::min(limit, now + pause));
      co_await timer.async_wait(kTuple);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
      continue;
    }
    if (err == EINPROGRESS) {
      timer.expires_at(limit);
      auto which = co_await (sock.async_wait(stream_protocol::socket::wait_write, kTuple) ||
                             timer.async_wait(kTuple));
      if (which.index() == 1) co_return fail(connectError({}, true));
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) {
        soErr = errno;
      }
      if (soErr != 0)
        co_return fail(connectError(error_code(soErr, boost::system::system_category()), false));
      break;
    }
    co_return fail(connectError(error_code(err, boost::system::system_category()), false));
  }

  error_code rec;
  int fd = sock.release(rec);
  if (rec) co_return fail(connectError(rec, false));
  co_return std::make_unique<AgentConnection>(fd, std::move(socketPath), maxIdle);
}

}  // namespace kap::agent
