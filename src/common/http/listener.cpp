/*
 * Turns a "host:port" text or an inherited descriptor into a Listener that owns a listening
 * socket. listenTCP splits the text, checks the port and fills one sockaddr_storage from the
 * wildcard, a literal address or a name lookup, then goes through socket, bind and listen.
 * adoptListener changes nothing on its descriptor and just asks the kernel what it is. Both hand
 * the descriptor to a Listener before the next step that can fail, so an early return closes it.
 */
#include "common/http/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/http/socket.h"

namespace kap::http {

using detail::sockaddrText;

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the kernel rather than remembering the text, so a listener made with port 0 shows the port
// it was really given. Empty when there is no descriptor or the query fails.
std::string Listener::address() const {
  if (fd_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(ss, len);
}

namespace {

struct HostPort {
  std::string host, port;
};

// Splits at the last colon: "[::1]:80" has ']' at 4 and the colon at 5, giving "::1" and "80". An
// unbracketed "::1:80" is refused, as its host part still holds colons. Host and port may both
// come back empty.
Result<HostPort> splitHostPort(std::string_view addr) {
  auto addrErr = [&](std::string_view why) {
    return fail(newError(fmt::format("address {}: {}", addr, why)));
  };
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    // Must precede the next test: in "[::1]" the last colon lies inside the brackets, and the
    // fault is the absent port.
    if (end + 1 == addr.size()) return addrErr("missing port in address");
    if (end + 1 != colon) return addrErr("too many colons in address");
    hp.host = std::string(addr.substr(1, end - 1));
    if (hp.host.find('[') != std::string::npos) return addrErr("unexpected '[' in address");
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return addrErr("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos)
      return addrErr("unexpected '[' in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

// A decimal port with an optional sign; anything outside 0-65535 is refused rather than wrapped.
Result<uint16_t> parsePort(const std::string& p) {
  auto bad = [&] { return fail(newError(fmt::format("address {}: invalid port", p))); };
  // "host:" counts as port 0, which lets the kernel choose a free port at bind.
  if (p.empty()) return uint16_t{0};
  size_t i = 0;
  bool neg = false;
  if (p[0] == '+' || p[0] == '-') {
    neg = p[0] == '-';
    i = 1;
  }
  if (i == p.size()) return bad();
  uint64_t n = 0;
  for (; i < p.size(); ++i) {
    if (p[i] < '0' || p[i] > '9') return bad();
    n = n * 10 + static_cast<uint64_t>(p[i] - '0');
    // Tested after each digit, so n stays at or below 655359 before the refusal and cannot
    // overflow, however long the text.
    if (n > 65535) return bad();
  }
  // "-0" passes as 0, while "-1" is refused.
  if (neg && n != 0) return bad();
  return static_cast<uint16_t>(n);
}

}  // namespace

Result<Listener> listenTCP(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  auto hp = splitHostPort(address);
  if (!hp) return fail(wrap(prefix + hp.error().text(), hp.error()));
  auto port = parsePort(hp->port);
  if (!port) return fail(wrap(prefix + port.error().text(), port.error()));

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (hp->host.empty()) {
    // Every local address, IPv6 and IPv4 alike.
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(*port);
    len = sizeof a;
  } else {
    in_addr a4{};
    in6_addr a6{};
    // Literal addresses are tried first, so they need no name lookup.
    if (::inet_pton(AF_INET, hp->host.c_str(), &a4) == 1) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr = a4;
      a.sin_port = htons(*port);
      len = sizeof a;
    } else if (::inet_pton(AF_INET6, hp->host.c_str(), &a6) == 1) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = a6;
      a.sin6_port = htons(*port);
      len = sizeof a;
    } else {
      addrinfo hints{};
      // Without a socket type, the lookup could list the same address once for each type.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
      if (rc != 0 || !res) {
        const std::string why =
            (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : ::gai_strerror(rc);
        if (res) ::freeaddrinfo(res);
        return fail(newError(prefix + "lookup " + hp->host + ": " + why));
      }
      // Prefer IPv4, as a listener on a name usually means its first IPv4 address.
      const addrinfo* pick = nullptr;
      for (const addrinfo* r = res; r; r = r->ai_next) {
        if (r->ai_family == AF_INET) {
          pick = r;
          break;
        }
        // Remembers the first IPv6 address as a fallback and keeps looking, since an IPv4 one may
        // follow.
        if (!pick && r->ai_family == AF_INET6) pick = r;
      }
      if (!pick) {
        ::freeaddrinfo(res);
        return fail(newError(prefix + "lookup " + hp->host + ": no suitable address"));
      }
      // Copied out because pick points into the list that is freed next.
      std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
      len = pick->ai_addrlen;
      ::freeaddrinfo(res);
      // The lookup was given no service, so the port is still to be filled in. pick is IPv4 or
      // IPv6 by the loop above, which makes the else branch IPv6.
      if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(*port);
      else
        reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(*port);
    }
  }

  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(newError(prefix + "socket: " + errnoText(errno, ErrnoStyle::Lower)));
  Listener l(fd);
  // Lets a restarted service bind its port while old connections linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With V6ONLY off, the wildcard socket takes IPv4 callers too, as mapped addresses. This has to
  // come before bind. A host written as "::" is not empty and keeps the system's default.
  if (ss.ss_family == AF_INET6 && hp->host.empty()) {
    const int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return fail(newError(prefix + "bind: " + errnoText(errno, ErrnoStyle::Lower)));
  }
  if (::listen(fd, 4096) != 0)
    return fail(newError(prefix + "listen: " + errnoText(errno, ErrnoStyle::Lower)));
  return l;
}

Result<Listener> adoptListener(int fd) {
  Listener l(fd);  // owns fd from here, also on failure
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return fail(newError("getsockopt: " + errnoText(errno, ErrnoStyle::Lower)));
  }
  if (type != SOCK_STREAM) return fail(newError("socket is not a stream socket"));
  int accepting = 0;
  // getsockopt overwrites len with the size it returned, so it is set again for the second query.
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
    return fail(newError("getsockopt: " + errnoText(errno, ErrnoStyle::Lower)));
  }
  // A stream socket that is merely bound or connected passes the type test but fails here.
  if (!accepting) return fail(newError("socket is not listening"));
  return l;
}

}  // namespace kap::http
