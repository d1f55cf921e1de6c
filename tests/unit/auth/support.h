// Test helpers for the auth module: a guarded request, waiting for the secret watcher, and the
// shared helpers (temporary directory, log capture, response recorder, handler runner) under
// the names the auth tests use.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/http/http.h"
#include "tests/support/log_capture.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_handler.h"
#include "tests/support/temp_dir.h"

namespace kap::auth::testing {

using kap::testing::LogCapture;
using kap::testing::ResponseRecorder;
using kap::testing::runHandler;
using kap::testing::ScopedLogCapture;
using kap::testing::TempDir;
using kap::testing::writeFile;

inline http::Request makeRequest(std::string path = "/api/v1/rpc") {
  http::Request r;
  r.method = "POST";
  r.target = path;
  r.path = std::move(path);
  r.ctx = http::Context::make();
  return r;
}

// Polls `cond` until it holds or `limit` passes; the limit only bounds a failing test.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace kap::auth::testing
