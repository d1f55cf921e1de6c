// The sockets the HTTP server works with, and what it asks of a socket without reading from it:
// the peer's address for the logs, whether bytes wait unread, whether the client is still there,
// and how much of an answer it has not taken up yet. Only the server's own files use these.
//
//   Socket sock(ioc);                         // a connection of either family, TCP or Unix
//   std::string who = sockaddrText(ss, len);  // "127.0.0.1:40112", "[::1]:80" or a Unix path
//   switch (lookAtClient(sock)) { ... }       // present, quiet or gone, nothing taken
#pragma once

#include <sys/socket.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "common/http/http.h"

namespace kap::http::detail {

using Protocol = asio::generic::stream_protocol;
using Socket = asio::basic_stream_socket<Protocol, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<Protocol, asio::io_context::executor_type>;

// "host:port" of a socket address, or the Unix path; empty when unknown.
std::string sockaddrText(const sockaddr_storage& ss, socklen_t len);

// The peer's address as the logs show it; "@" for a peer without a name (a Unix socket's
// client). Kept out of the session so that the address storage is not part of every
// connection's frame.
std::string peerText(int fd);

enum class ClientState { Present, Quiet, Gone };

// What the socket says about its client without taking anything from it: bytes waiting (still
// there), nothing (quiet), or end of stream or an error (gone).
ClientState lookAtClient(Socket& sock);

// True when bytes of a request wait unread in the socket. Used at shutdown and at the connection
// budget, to tell an idle or slow connection from one whose next bytes have arrived but have not
// been read yet.
bool requestWaiting(int fd);

// Connections queued on a TCP listener, accepted by the kernel and not yet by the server; 0 when
// the listener does not say (a Unix socket).
size_t queuedOn(int listenerFd);

// Bytes written to the socket that the caller has not taken up yet (sent but unacknowledged, or
// not sent); -1 when the socket does not say.
int unsentBytes(int fd);

}  // namespace kap::http::detail
