// The service's spine: start-up in a fixed order, serving until a signal or a server failure,
// graceful shutdown and release in reverse order.
#pragma once

namespace kap::proxy {

// Runs the service and returns the exit status (0 clean, 1 when errors were met). Fatal start-up
// failures end the process from inside the logger with status 1.
int run();

}  // namespace kap::proxy
