// Runs a handler (or any awaitable) to its end on a private io_context, for tests that call
// handlers without a server. An exception the coroutine lets out is rethrown to the test.
//
//   kap::testing::ResponseRecorder w;
//   kap::testing::runHandler(guarded, req, w);
//   kap::testing::runToEnd(server->RPCHandler(req, w));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

#include "common/http/http.h"

namespace kap::testing {

inline void runToEnd(boost::asio::awaitable<void> work) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline void runHandler(const http::Handler& h, http::Request& req, http::ResponseWriter& w) {
  runToEnd(h(req, w));
}

}  // namespace kap::testing
