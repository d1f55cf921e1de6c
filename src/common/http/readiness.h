// A worker's own set of the connections that wait for their caller's next request. Each socket
// joins it once (edge-triggered), so that waiting for a kept-alive caller's next request costs no
// system call of its own: the event loop's readiness wait re-registers the descriptor every time
// it is armed. The set itself is one descriptor in the event loop, armed once for a whole batch of
// connections that became readable.
//
//   w.readiness.watch(fd);                                   // once per connection (and record)
//   auto [ec] = co_await w.readiness.wait(fd);               // bytes, end of stream or an error
//   w.readiness.cancel(fd);                                  // the wait ends: operation_aborted
//
// A wait may end with nothing to read (readiness of bytes already taken): the waiter looks and
// waits again. Only the worker's own thread uses the set.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include "common/http/http.h"

namespace kap::http::detail {

class ReadinessSet {
 public:
  using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

  explicit ReadinessSet(asio::io_context& ioc);
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // Adds a connected socket to the set; one already there stays as it is. Readiness from before
  // counts: a socket that holds bytes when it joins is reported at once. False when the set
  // cannot take it (the kernel's limit on watched descriptors): the caller waits another way.
  bool watch(int fd);

  // Completes with no error once `fd` may have bytes to read, has reached its end or failed;
  // with operation_aborted when cancel(fd) ends it. The socket must be watched.
  asio::awaitable<std::tuple<boost::system::error_code>> wait(int fd);
  // The same, calling `then` when it completes.
  void wait(int fd, WaitHandler then) { start(fd, std::move(then)); }

  // Ends the wait pending on `fd`, if any, with operation_aborted (run from the event loop, not
  // inside this call).
  void cancel(int fd);

  // Destroys every pending wait without running it (the worker's teardown).
  void destroyHandlers();

 private:
  struct Slot {
    WaitHandler handler;  // the pending wait, if any
    bool ready = false;   // readiness came with no wait pending
  };

  void start(int fd, WaitHandler h);
  Slot& slot(int fd);
  void arm();
  void collect();
  // Ends the set's own wait in the event loop once no wait is pending.
  void disarmIfNobodyWaits();

  asio::io_context& ioc_;
  asio::posix::stream_descriptor set_;  // the set's own descriptor, in the event loop
  std::vector<Slot> slots_;             // by descriptor number
  size_t waiting_ = 0;                  // pending waits
  bool armed_ = false;                  // the event loop watches the set
};

}  // namespace kap::http::detail
