// The first half of "send what fits now, write the rest asynchronously": a gathered,
// non-blocking send of what the socket takes right now, which drops the sent bytes from the
// buffers. A full send buffer is not an error; the caller writes what is left asynchronously,
// which then costs a trip through the event loop only when the answer did not fit.
//
//   std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
//   error_code ec = sendNow(sock.native_handle(), bufs);
//   if (!ec && asio::buffer_size(bufs) > 0) co_await asio::async_write(sock, bufs, token);
//
// Header only: a template over the number of buffers, made for each writer that calls it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>

namespace kap {

template <size_t N>
inline boost::system::error_code sendNow(int fd, std::array<boost::asio::const_buffer, N>& bufs) {
  std::array<iovec, N> iov{};
  size_t count = 0;
  for (const auto& b : bufs) {
    if (b.size() == 0) continue;
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    // One piece goes with a plain send, which spares the kernel taking in a message header.
    const ssize_t n = count == 1
                          ? ::send(fd, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      size_t skip = static_cast<size_t>(n);
      for (auto& b : bufs) {
        const size_t used = std::min(skip, b.size());
        b += used;
        skip -= used;
      }
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return boost::system::error_code(errno, boost::system::system_category());
  }
}

}  // namespace kap
