#include "proxy/systemd/notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/fd.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/logger/logger.h"

namespace kap::systemd {
namespace {

constexpr std::string_view kReady = "READY=1";

// Fills `sa` for a path or, with a leading "@", an abstract name (the "@" becomes the leading
// zero byte). Returns the address length, or 0 when the name does not fit.
socklen_t unixAddress(std::string_view addr, sockaddr_un& sa) {
  sa = {};
  sa.sun_family = AF_UNIX;
  const bool abstract = addr.front() == '@';
  // A path needs room for its terminating zero; an abstract name is counted by length only.
  const size_t room = abstract ? sizeof(sa.sun_path) : sizeof(sa.sun_path) - 1;
  if (addr.size() > room) return 0;
  addr.copy(sa.sun_path, addr.size());
  if (abstract) {
    sa.sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
  }
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size() + 1);
}

// One datagram holding `state` to the socket at `addr` (not empty).
Error sendState(std::string_view addr, std::string_view state) {
  // The address comes from the environment and ends up in a log line through the error text.
  const std::string shown = logSafe(addr);

  sockaddr_un sa;
  const socklen_t len = unixAddress(addr, sa);
  if (len == 0) {
    return newError(
        fmt::format("dial unixgram {}: {}", shown, errnoText(EINVAL, ErrnoStyle::LowerAlways)));
  }
  Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    return newError(fmt::format("dial unixgram {}: socket: {}", shown,
                                errnoText(errno, ErrnoStyle::LowerAlways)));
  }
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return newError(fmt::format("dial unixgram {}: connect: {}", shown,
                                errnoText(errno, ErrnoStyle::LowerAlways)));
  }
  ssize_t n;
  do {
    n = ::send(sock.get(), state.data(), state.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return newError(
        fmt::format("write unixgram {}: {}", shown, errnoText(errno, ErrnoStyle::LowerAlways)));
  }
  if (static_cast<size_t>(n) != state.size()) {
    return newError(fmt::format("write unixgram {}: short write", shown));
  }
  return {};
}

}  // namespace

Error NotifyReady() {
  const char* env = std::getenv("NOTIFY_SOCKET");
  const std::string_view addr = env ? env : "";
  if (addr.empty()) {
    logger::Log().debug("Systemd notification not sent (NOTIFY_SOCKET not set)");
    return {};
  }
  if (Error e = sendState(addr, kReady)) return e;
  logger::Log().info("Notified systemd that service is ready");
  return {};
}

Error Notify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  return sendState(env, state);
}

}  // namespace kap::systemd
