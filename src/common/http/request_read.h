// Reading a request's bytes: where the next read goes, what a completed read notes on its
// connection, a read of what the socket holds right now, and feeding the parser what is buffered.
//
//   const auto into = readBuffers(buffer);
//   auto [ec, n] = co_await sock.async_read_some(into, token);
//   bool expired = readDone(buffer, conn, ec, n, into.size());  // the deadline sweep ended it
//   error_code perr = parseHead(parser, buffer);  // then, if the body is to be read:
//   perr = parseBuffered(parser, buffer);
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>

#include "common/http/worker.h"

namespace kap::http::detail {

// The most one read takes from the socket, as Beast's own reads do.
constexpr size_t kReadSize = 64 * 1024;

// Where the next read goes: at most kReadSize, as Beast's own reads take.
inline boost::beast::flat_buffer::mutable_buffers_type readBuffers(
    boost::beast::flat_buffer& buffer) {
  return buffer.prepare(boost::beast::read_size(buffer, kReadSize));
}

// Takes a completed read into `buffer` and notes whether it emptied the socket (it took less than
// its `room`); true when it was the deadline sweep that ended it (a read that completed before the
// sweep cancelled it keeps its bytes and goes on).
inline bool readDone(boost::beast::flat_buffer& buffer, Conn& conn,
                     const boost::system::error_code& ec, size_t n, size_t room) {
  buffer.commit(n);
  conn.drained = !ec && n < room;
  if (!conn.timedOut) return false;
  conn.timedOut = false;
  return ec == asio::error::operation_aborted;
}

// Reads what the socket holds now into `buffer`, without waiting (and without a trip through the
// event loop): would_block when nothing has come, eof when the peer has closed. Notes in `conn`
// whether the socket was left empty.
boost::system::error_code readNow(int fd, boost::beast::flat_buffer& buffer, Conn& conn);

// Feeds the parser what the buffer already holds; stops when the message is complete (or, with
// `headOnly`, its head) or more bytes are needed. Returns a parse error, if any.
inline boost::system::error_code parseBuffered(boost::beast::http::basic_parser<true>& parser,
                                               boost::beast::flat_buffer& buffer,
                                               bool headOnly = false) {
  while (!(headOnly ? parser.is_header_done() : parser.is_done()) && buffer.size() > 0) {
    boost::system::error_code ec;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) return {};
    if (ec) return ec;
    if (used == 0) return {};
  }
  return {};
}

// Feeds the parser the head the buffer holds, and not a byte of the body: whether the body is
// read at all is decided on the head.
inline boost::system::error_code parseHead(boost::beast::http::basic_parser<true>& parser,
                                           boost::beast::flat_buffer& buffer) {
  return parseBuffered(parser, buffer, /*headOnly=*/true);
}

}  // namespace kap::http::detail
