/*
 * Asks the kernel about a socket and turns the reply into text, a state or a count, taking no
 * stream data and keeping nothing between calls. peerText fetches an address and has sockaddrText
 * format it by family. The two peeks make the same non-blocking one-byte recv and differ in
 * reading its result: lookAtClient separates silence from an ended stream, requestWaiting answers
 * false for both.
 */
#include "common/http/socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kap::http::detail {

std::string sockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
      ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a.sin_port));
    }
    case AF_INET6: {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
      ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
      return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
    }
    case AF_UNIX: {
      const auto& a = reinterpret_cast<const sockaddr_un&>(ss);
      const size_t off = offsetof(sockaddr_un, sun_path);
      // An unnamed socket's address ends before sun_path, so there is no path to read.
      if (len <= off) return {};
      size_t n = len - off;
      // The length bounds an abstract name, which may contain zero bytes: with n = 3, "\0ab"
      // becomes "@ab".
      if (a.sun_path[0] == '\0') {
        // Abstract namespace: shown with a leading "@".
        return "@" + std::string(a.sun_path + 1, n > 0 ? n - 1 : 0);
      }
      // A path may fill sun_path without a terminator, hence the bounded scan.
      return std::string(a.sun_path, strnlen(a.sun_path, n));
    }
    default:
      return {};
  }
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string text;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) text = sockaddrText(ss, len);
  if (text.empty()) text = "@";
  return text;
}

ClientState lookAtClient(Socket& sock) {
  char b;
  ssize_t n;
  do {
    n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return ClientState::Present;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ClientState::Quiet;
  // Zero means end of stream; other errors, such as a reset, land here too.
  return ClientState::Gone;
}

bool requestWaiting(int fd) {
  char b;
  ssize_t n;
  do {
    n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

size_t queuedOn(int listenerFd) {
  // For a listening socket the kernel reports its accept queue's length in tcpi_unacked.
  tcp_info info{};
  socklen_t len = sizeof info;
  // A kernel may fill in less of tcp_info, so the returned length must cover the field; outside
  // the listen state it counts unacknowledged segments instead.
  if (::getsockopt(listenerFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked ||
      info.tcpi_state != TCP_LISTEN) {
    return 0;
  }
  return info.tcpi_unacked;
}

int unsentBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace kap::http::detail
