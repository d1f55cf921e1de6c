#include "proxy/systemd/socket_activation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/strfmt.h"
#include "common/base/text.h"

namespace kap::proxy {
namespace {

std::string_view envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool isSocketActivated() {
  // Compared as text, so "+123", "0123" or " 123" never match our own ID.
  if (envText("LISTEN_PID") != std::to_string(::getpid())) return false;
  return envText("LISTEN_FDS") == "1";
}

std::string activationSocketName() {
  const std::string_view names = envText("LISTEN_FDNAMES");
  if (names.empty()) return "unknown";
  return std::string(names.substr(0, names.find(':')));
}

Result<http::Listener> getSocketActivationListener() {
  // The name comes from the environment and ends up in a log line through the error text.
  const std::string name = logSafe(activationSocketName());
  auto failed = [&](const Error& inner) {
    return fail(wrap(fmt::format("failed to create file listener from fd {} ({}): {}",
                                 kListenFdsStart, name, inner.text()),
                     inner));
  };

  // The listener works on a close-on-exec duplicate; the inherited descriptor is closed at once
  // so it can leak neither into children nor into a later open() that would reuse number 3.
  const int dup = ::fcntl(kListenFdsStart, F_DUPFD_CLOEXEC, kListenFdsStart + 1);
  const int dupErr = errno;
  ::close(kListenFdsStart);
  if (dup < 0) return failed(newError("dup: " + errnoText(dupErr, ErrnoStyle::LowerAlways)));

  // adoptListener owns `dup` from here on, also when it refuses it.
  Result<http::Listener> listener = http::adoptListener(dup);
  if (!listener) return failed(listener.error());
  return listener;
}

}  // namespace kap::proxy
