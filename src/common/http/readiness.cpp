#include "common/http/readiness.h"

#include <sys/epoll.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

namespace kap::http::detail {

using boost::system::error_code;

namespace {

int newSet() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  return fd;
}

// Readiness events taken from the set per system call.
constexpr int kBatch = 128;
// Looks at the set taken in a row while each finds connections ready. Those resumed by one look
// answer their callers, whose next requests are often there by the next look: it is then taken
// without arming the set in the event loop again and waiting there. Bounded, so that the rest of
// the worker's work (new connections, timers, the agent's replies) keeps its turn.
constexpr int kRounds = 4;

}  // namespace

ReadinessSet::ReadinessSet(asio::io_context& ioc) : ioc_(ioc), set_(ioc, newSet()) {}

// Made here, not in the waiters' files: the type-erased handler's code stays out of the hot
// coroutines that await it.
asio::awaitable<std::tuple<error_code>> ReadinessSet::wait(int fd) {
  return asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable))&,
                              void(error_code)>(
      [this, fd](auto handler) { start(fd, WaitHandler(std::move(handler))); },
      asio::as_tuple(asio::use_awaitable));
}

bool ReadinessSet::watch(int fd) {
  epoll_event ev{};
  // Edge-triggered: reported again only when more bytes (or the end) arrive.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0) {
    // A socket's number may have served a connection that has ended; what was seen of that
    // one does not count (the set reports this one's own readiness from the start).
    slot(fd).ready = false;
    return true;
  }
  return errno == EEXIST;
}

ReadinessSet::Slot& ReadinessSet::slot(int fd) {
  const auto i = static_cast<size_t>(fd);
  if (i >= slots_.size()) slots_.resize(i + 1 + i / 2);
  return slots_[i];
}

void ReadinessSet::start(int fd, WaitHandler h) {
  Slot& s = slot(fd);
  if (s.ready) {
    s.ready = false;
    asio::post(ioc_, asio::append(std::move(h), error_code{}));
    return;
  }
  // Not `s.handler = std::move(h)`: that assignment wraps its operand in a new handler, over and
  // over, in this version of Asio.
  s.handler.swap(h);
  ++waiting_;
  if (!armed_) arm();
}

void ReadinessSet::cancel(int fd) {
  const auto i = static_cast<size_t>(fd);
  if (fd < 0 || i >= slots_.size() || !slots_[i].handler) return;
  --waiting_;
  asio::post(
      ioc_, asio::append(std::move(slots_[i].handler), error_code(asio::error::operation_aborted)));
  slots_[i].handler = nullptr;
  disarmIfNobodyWaits();
}

void ReadinessSet::disarmIfNobodyWaits() {
  // With nothing left waiting, the set's own wait goes too: a pending wait is work that would
  // keep the event loop, and with it the server's stop, from ever ending.
  if (waiting_ == 0 && armed_) {
    error_code ignored;
    set_.cancel(ignored);
  }
}

void ReadinessSet::arm() {
  armed_ = true;
  set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    armed_ = false;
    if (!ec) {
      collect();
    } else if (ec == asio::error::operation_aborted && waiting_ > 0 && set_.is_open()) {
      arm();  // cancelled with nothing waiting, and a wait began before this ran
    }
  });
}

void ReadinessSet::collect() {
  std::array<epoll_event, kBatch> events;
  for (int round = 0; round < kRounds; ++round) {
    int n;
    do {
      n = ::epoll_wait(set_.native_handle(), events.data(), kBatch, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    // The waits resume here, one after the other, rather than through the event loop's queue: a
    // resumed waiter may start a new wait or end its connection, but it cancels no other's wait
    // (cancellations come from the event loop's own handlers), and each slot is looked up afresh.
    for (int i = 0; i < n; ++i) {
      Slot& s = slot(events[static_cast<size_t>(i)].data.fd);
      if (!s.handler) {
        s.ready = true;
        continue;
      }
      --waiting_;
      WaitHandler h(std::move(s.handler));
      std::move(h)(error_code{});
    }
  }
  if (waiting_ > 0 && !armed_) arm();
  // A waiter resumed above may have armed the set again and then been resumed once more.
  disarmIfNobodyWaits();
}

void ReadinessSet::destroyHandlers() {
  // Destroying a wait destroys what waits (a session's frame, a parked connection's record),
  // which may cancel other waits: the handlers leave the slots before any of them goes.
  std::vector<WaitHandler> pending;
  for (Slot& s : slots_) {
    if (s.handler) pending.push_back(std::move(s.handler));
    s.handler = nullptr;
  }
  waiting_ = 0;
  pending.clear();
}

}  // namespace kap::http::detail
