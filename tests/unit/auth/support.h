// Test helpers for the auth module: a temporary directory, a log capture, a response writer
// that records what a handler wrote, and a way to run a handler to completion.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http.h"
#include "common/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace kap::auth::testing {

using kap::testing::TempDir;
using kap::testing::writeFile;

// Captures every entry written through Log() while it lives.
class LogCapture : public logger::Hook {
 public:
  struct Line {
    logger::Level level;
    std::string message;
  };

  static std::shared_ptr<LogCapture> install() {
    auto cap = std::make_shared<LogCapture>();
    cap->previous_ = logger::LogPtr();
    logger::setLog(std::make_shared<logger::Logger>(nullptr, cap));
    return cap;
  }
  ~LogCapture() override = default;
  void uninstall() {
    if (previous_) logger::setLog(previous_);
    previous_.reset();
  }

  bool enabled(logger::Level) const override { return true; }
  void write(const logger::Entry& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back({e.level, std::string(e.message)});
  }
  kap::Error sync() override { return {}; }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(std::string_view message) const {
    int n = 0;
    for (const Line& l : lines()) n += l.message == message;
    return n;
  }
  bool has(logger::Level level, std::string_view message) const {
    for (const Line& l : lines()) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  bool anyContains(std::string_view part) const {
    for (const Line& l : lines()) {
      if (l.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::shared_ptr<logger::Logger> previous_;
};

// Installs a capture for the scope of a test.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> cap = LogCapture::install();
  ~ScopedLogCapture() { cap->uninstall(); }
  LogCapture* operator->() const { return cap.get(); }
};

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  void write(std::string_view bytes) override {
    if (code == 0) code = 200;
    body.append(bytes);
  }
  int status() const override { return code; }

  http::Headers headers;
  int code = 0;
  std::string body;
};

inline void run(const http::Handler& h, http::Request& req, http::ResponseWriter& w) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, h(req, w), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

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
