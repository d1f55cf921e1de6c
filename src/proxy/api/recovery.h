// The outermost guard: turns any exception below it into a logged 500 answer so that one failing
// request never takes the service down.
#pragma once

#include "common/http/http.h"

namespace kap::api {

http::Handler RecoverPanic(http::Handler next);

}  // namespace kap::api
