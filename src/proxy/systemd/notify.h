// Service-manager notifications: readiness once per start, then status text and the start of a
// stop, each as one datagram to the socket systemd names in NOTIFY_SOCKET.
//
//   kap::systemd::NotifyReady();                       // READY=1, logged
//   kap::systemd::Notify("STATUS=serving; ...");       // shown by `systemctl status`
//   kap::systemd::Notify("STOPPING=1\nSTATUS=stopping");
#pragma once

#include <string_view>

#include "common/base/errors.h"

namespace kap::systemd {

// Sends the single datagram "READY=1" to the socket named by NOTIFY_SOCKET (a path, or an
// abstract name written with a leading "@"). Without NOTIFY_SOCKET it only logs at debug and
// succeeds. Returns the connect or send failure otherwise.
Error NotifyReady();

// Sends `state` (assignments separated by line feeds) as one datagram to the same socket, without
// logging. Without NOTIFY_SOCKET it does nothing and succeeds.
Error Notify(std::string_view state);

}  // namespace kap::systemd
