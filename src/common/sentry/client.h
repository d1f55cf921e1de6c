// Error reporting to a Sentry service: DSN parsing, the event and envelope format, and a client
// that sends events in the background over our own HTTP/1.1 transport to the project's envelope
// endpoint.
//
// The service's start-up uses it as follows (the logger's branch then captures events):
//
//   sentry::Options opts{.dsn = dsn, .environment = "production", .serverName = host,
//                        .release = version};
//   auto client = sentry::Init(opts);      // Result<std::shared_ptr<Client>>; also the current
//   if (!client) ... client.error().text() // hub's client. The error never repeats the DSN.
//   ...
//   (*client)->Flush(std::chrono::seconds(2));  // at the end of an orderly shutdown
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/errors.h"
#include "common/json/json.h"

namespace kap::sentry {

struct Options {
  std::string dsn;
  std::string environment;
  std::string serverName;
  std::string release;
  bool attachStacktrace = true;
  // Events waiting to be sent; more are dropped.
  size_t queueSize = 100;
  // Upper bound for one delivery attempt.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // For an https DSN: a PEM file of the certificate authorities to trust in place of the system's
  // store. Empty (the default) uses the system's, where SSL_CERT_FILE and SSL_CERT_DIR apply.
  std::string caFile;
};

// {scheme}://{publicKey}[:{secretKey}]@{host}[:{port}]{path}/{projectId}
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secretKey;
  std::string host;  // with ":port" when one was given
  std::string path;  // "" or "/prefix", without a trailing slash
  std::string projectId;

  // {scheme}://{host}{path}/api/{projectId}/envelope/
  std::string envelopeUrl() const;
  // The X-Sentry-Auth header value.
  std::string authHeader(std::string_view clientName) const;
};

// Parses a DSN. Error texts describe the fault but never repeat the DSN (it holds a key).
Result<Dsn> ParseDsn(std::string_view dsn);

struct Frame {
  std::string function;
  std::string file;
  unsigned line = 0;
};

struct Breadcrumb {
  std::chrono::system_clock::time_point time;
  std::string level;  // "debug", "info", "warning", "error" or "fatal"
  std::string message;
  json::Object data;
};

struct ExceptionValue {
  std::string type;
  std::string value;
};

struct Event {
  std::string eventId;  // 32 lower-case hex digits; filled in by CaptureEvent when empty
  std::chrono::system_clock::time_point time;
  std::string level;  // "error" or "fatal" for reports of the log
  std::string logger;
  std::string message;
  std::map<std::string, std::string> tags;
  json::Object extra;
  std::vector<Breadcrumb> breadcrumbs;
  // The error chain, outermost first (the logged error, then what it wraps).
  std::vector<ExceptionValue> exceptions;
  // The capturing thread's stack, innermost frame first; sent when there is no exception.
  std::vector<Frame> stack;
  // When set and `stack` is empty, called on the sender thread to fill `stack`: capturing raw
  // frames is cheap, turning them into names and lines is not, and must not hold up the thread
  // that logged.
  std::function<std::vector<Frame>()> resolveStack;
};

// The event's JSON with the client options' server name, release and environment.
std::string EncodeEvent(const Event& e, const Options& o);
// The envelope carrying one event: envelope header, item header, payload; one per line.
std::string EncodeEnvelope(const Event& e, const Options& o);
// A fresh random event id.
std::string NewEventId();

// Breadcrumbs kept for reports, oldest dropped first beyond `max`. Safe for concurrent use.
class Scope {
 public:
  explicit Scope(size_t max = 100) : max_(max) {}
  void addBreadcrumb(Breadcrumb b);
  std::vector<Breadcrumb> breadcrumbs() const;
  // Adds `b` and returns the list with it as one step, so that a report built from the result
  // always ends with its own entry, whatever other threads add meanwhile.
  std::vector<Breadcrumb> addAndList(Breadcrumb b);

 private:
  size_t max_;
  mutable std::mutex mu_;
  std::deque<Breadcrumb> crumbs_;
};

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

// Creates a client from the options and makes it the current hub's client.
Result<std::shared_ptr<Client>> Init(Options o);
// The current hub's client, or null before a successful Init.
std::shared_ptr<Client> CurrentClient();
// Flushes the current hub's client; true when it drained (or there is none).
bool Flush(std::chrono::nanoseconds timeout);

}  // namespace kap::sentry
