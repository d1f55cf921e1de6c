/*
 * Wraps a handler in a coroutine that awaits it and catches whatever it throws. The catch blocks
 * only record the failure text and a stack trace; the log entry and the 500 answer come after
 * them, and a request that ended normally returns before either.
 */
#include "proxy/api/recovery.h"

#include <boost/stacktrace.hpp>
#include <exception>
#include <string>

#include "common/base/strfmt.h"
#include "common/logger/logger.h"
#include "proxy/api/server.h"

namespace kap::api {

namespace asio = boost::asio;

http::Handler RecoverPanic(http::Handler next) {
  return [next = std::move(next)](http::Request& req,
                                  http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string failure;
    std::string stack;
    // Kept apart from the text, since what() may be empty for a real failure.
    bool failed = false;
    try {
      co_await next(req, w);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
      stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    } catch (...) {
      failed = true;
      failure = "unknown exception";
      stack = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    }
    if (!failed) co_return;
    logger::Log().errorf("panic recovered in handler: method={} url={} panic={}\n{}",
                         logText(req.method), logText(req.target), logText(failure), stack);
    // Written through our own writer: the logging wrapper below never sees this answer.
    Server::sendError(w, 500, kErrCodeInternalError, "Internal server error");
  };
}

}  // namespace kap::api
