// Parking: a connection that has waited kParkAfter (see session.h) for its next request, with not
// a byte come, gives up its session frame and its buffer. What remains is a small record in its
// worker's list and a readiness wait; the first bytes start a new session for it.
//
//   park(env, w, std::move(sock), SessionStart{remote, answeredOne, due});  // the session ends
#pragma once

#include "common/http/session.h"

namespace kap::http::detail {

// Parks the connection on `sock` until bytes come, its `start.due` passes (it closes), or the
// server's stop wakes it. The record counts the connection out of env.connections when it closes.
void park(SessionEnv& env, Worker& w, Socket sock, SessionStart start);

}  // namespace kap::http::detail
