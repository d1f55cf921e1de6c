// The Sentry client: sends error reports in the background over our own HTTP/1.1 transport to
// the project's envelope endpoint.
//
//   auto client = sentry::Client::Create(opts);  // or sentry::Init (hub.h), which also makes it
//   (*client)->CaptureEvent(std::move(event));   // the process's current client
//   (*client)->Flush(std::chrono::seconds(2));   // at the end of an orderly shutdown
//
// Capturing never blocks: events go to a bounded queue that one sender thread drains; a full
// queue drops the newest event and counts it. A 429 answer (Retry-After, or X-Sentry-Rate-Limits
// on any answer) pauses sending; events met during the pause are dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/errors.h"
#include "common/sentry/dsn.h"
#include "common/sentry/event.h"
#include "common/sentry/options.h"

namespace kap::sentry {

class Transport;

class Client {
 public:
  struct Stats {
    uint64_t sent = 0;         // accepted by the server (2xx)
    uint64_t failed = 0;       // delivery failed or answered with another status
    uint64_t dropped = 0;      // queue full
    uint64_t rateLimited = 0;  // dropped during a rate-limit pause
  };

  static Result<std::shared_ptr<Client>> Create(Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return opts_; }

  // Queues the event; returns its id, or "" when it was dropped. Never blocks on the network.
  std::string CaptureEvent(Event e);
  // Waits until every queued event has been handled or `timeout` passes; true when drained.
  bool Flush(std::chrono::nanoseconds timeout);
  // Stops the sender, abandoning queued events and an attempt in progress.
  void Close();

  Stats stats() const;

 private:
  Client(Options o, Dsn d, std::unique_ptr<Transport> t);
  void run();
  void deliver(Event& e);
  void noteRateLimit(long status, const std::string& retryAfter, const std::string& limits);

  Options opts_;
  Dsn dsn_;
  std::string auth_;
  // Used by the sender thread only.
  std::unique_ptr<Transport> transport_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Event> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point pausedUntil_{};
  Stats stats_;
  std::atomic<bool> abort_{false};
  std::thread sender_;
};

}  // namespace kap::sentry
