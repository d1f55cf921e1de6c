// One error report as the client sends it: the event, its breadcrumbs, its error chain or stack,
// and its JSON and envelope forms.
//
//   sentry::Event e{.time = now, .level = "error", .message = "Server error"};
//   std::string body = sentry::encodeEnvelope(e, client->options());
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/sentry/options.h"

namespace kap::sentry {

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
std::string encodeEvent(const Event& e, const Options& o);
// The envelope carrying one event: envelope header, item header, payload; one per line.
std::string encodeEnvelope(const Event& e, const Options& o);
// A fresh random event id.
std::string newEventId();

}  // namespace kap::sentry
