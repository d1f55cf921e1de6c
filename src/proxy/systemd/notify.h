// Readiness notification: tells systemd, once per start, that the service is serving.
#pragma once

#include "common/base/errors.h"

namespace kap::systemd {

// Sends the single datagram "READY=1" to the socket named by NOTIFY_SOCKET (a path, or an
// abstract name written with a leading "@"). Without NOTIFY_SOCKET it only logs at debug and
// succeeds. Returns the connect or send failure otherwise; nothing else is ever sent.
Error NotifyReady();

}  // namespace kap::systemd
