// What the HTTP server's own files share and nothing outside them uses: the socket types the
// server works with, and the text of a socket address for logs and errors.
//
//   Socket sock(ioc);                     // a connection of either family, TCP or Unix
//   std::string who = sockaddrText(ss, len);  // "127.0.0.1:40112", "[::1]:80" or a Unix path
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

}  // namespace kap::http::detail
