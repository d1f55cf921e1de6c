/*
 * A single non-blocking recv, retried on EINTR, whose outcome becomes committed bytes, end of
 * stream, would_block or the system's error.
 */
#include "common/http/request_read.h"

#include <sys/socket.h>

#include <cerrno>

namespace kap::http::detail {

boost::system::error_code readNow(int fd, boost::beast::flat_buffer& buffer, Conn& conn) {
  const auto into = readBuffers(buffer);
  ssize_t n;
  do {
    n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // End of stream and hard errors leave this false.
  conn.drained = false;
  if (n > 0) {
    buffer.commit(static_cast<size_t>(n));
    // With room for 4096, taking 500 means drained; taking all 4096 doesn't, since more may be
    // queued.
    conn.drained = static_cast<size_t>(n) < into.size();
    return {};
  }
  if (n == 0) return asio::error::eof;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    conn.drained = true;
    return asio::error::would_block;
  }
  return {errno, asio::error::get_system_category()};
}

}  // namespace kap::http::detail
