// Socket activation: takes the one listening socket that systemd passes to the service.
//
//   if (kap::proxy::isSocketActivated()) {
//     auto l = kap::proxy::getSocketActivationListener();  // adopts descriptor 3
//   }
#pragma once

#include "common/base/errors.h"
#include "common/http/server.h"

namespace kap::proxy {

// The descriptor systemd passes first.
inline constexpr int kListenFdsStart = 3;

// True when LISTEN_PID is this process's ID in plain decimal text and LISTEN_FDS is exactly
// "1". Any other form (another process, several sockets, leading zeros, blanks) is false, so
// the service opens its own TCP listener instead.
bool isSocketActivated();

// The listener on descriptor 3. The listener owns a duplicate of it; descriptor 3 is closed in
// every case. Call only after isSocketActivated() returned true. TCP and Unix stream sockets
// alike are served; the socket itself is neither checked nor changed beyond that, and the
// LISTEN_* variables stay in the environment.
Result<http::Listener> getSocketActivationListener();

// The name of the passed socket for error texts: LISTEN_FDNAMES up to its first ":", or
// "unknown" when the variable is empty or unset.
std::string activationSocketName();

}  // namespace kap::proxy
