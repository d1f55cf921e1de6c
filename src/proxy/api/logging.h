// Debug logging of every request and its answer (method, URL, body; status, duration, body).
#pragma once

#include "common/http/http.h"

namespace kap::api {

http::Handler RequestResponseLogger(http::Handler next);

}  // namespace kap::api
