// One request on a connection, in three steps: read it (the head; then, when the admission lets
// the head through and the body budget has room, the body as far as it comes), have the handler
// answer it, write the answer. A request that cannot be read whole meets
// its refusal instead of the handler. The write wait lives here too: an answer the socket cannot
// take at once must be taken up by the caller, or the connection ends.
//
//   After after = co_await exchange(env, w, conn, sock, *ex, remote, answeredOne);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/http/session.h"

namespace kap::http::detail {

// How an exchange ended for its connection: close it, wait for the next request, or (woken by the
// server's stop while idle) look again whether a request has arrived.
enum class After { Close, KeepAlive, LookAgain };

// Serves one request on `sock`; bytes of it may already wait in `ex.buffer`.
asio::awaitable<After> exchange(SessionEnv& env, Worker& w, Conn& conn, Socket& sock, Exchange& ex,
                                const std::string& remote, bool answeredOne);

}  // namespace kap::http::detail
