/*
 * Turns an event into the text that is posted: encodeEvent writes the JSON report, and
 * encodeEnvelope puts two header lines in front of it. The JSON is streamed through a writer in
 * output order, so each key must be followed directly by its value and each begin call needs its
 * matching end. Apart from the generator behind newEventId, nothing here is shared between calls.
 */
#include "common/sentry/event.h"

#include <fmt/format.h>
#include <time.h>

#include <mutex>
#include <random>

namespace kap::sentry {

namespace {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int rem = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives second 0 and
  // remainder -1, which become second -1 and 999 ms, printed as 23:59:59.999 on the last day of
  // 1969.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  struct tm tm {};
  // gmtime_r fills a local struct, where gmtime would use a buffer shared by all threads.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
}

void writeBreadcrumb(json::Writer& w, const Breadcrumb& b) {
  w.beginObject();
  w.key("type");
  w.string("default");
  w.key("level");
  w.string(b.level);
  w.key("message");
  w.string(b.message);
  w.key("timestamp");
  w.string(rfc3339(b.time));
  if (!b.data.empty()) {
    w.key("data");
    w.value(json::Value(b.data));
  }
  w.endObject();
}

}  // namespace

std::string newEventId() {
  // CaptureEvent may ask for ids on many threads at once, and the generator's state is not safe to
  // advance without a lock.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t a, b;
  {
    std::lock_guard<std::mutex> lock(mu);
    a = gen();
    b = gen();
  }
  // Zero padding keeps the id at 32 hex digits even when a number is small: 1 becomes fifteen
  // zeros and a 1.
  return fmt::format("{:016x}{:016x}", a, b);
}

std::string encodeEvent(const Event& e, const Options& o) {
  json::Writer w;
  w.beginObject();
  w.key("event_id");
  w.string(e.eventId);
  w.key("timestamp");
  w.string(rfc3339(e.time));
  w.key("platform");
  w.string("native");
  w.key("level");
  w.string(e.level);
  if (!e.logger.empty()) {
    w.key("logger");
    w.string(e.logger);
  }
  w.key("message");
  w.beginObject();
  w.key("formatted");
  w.string(e.message);
  w.endObject();
  w.key("server_name");
  w.string(o.serverName);
  if (!o.release.empty()) {
    w.key("release");
    w.string(o.release);
  }
  if (!o.environment.empty()) {
    w.key("environment");
    w.string(o.environment);
  }
  // Tags, extra and breadcrumbs are written even when empty, unlike the logger, release and
  // environment above.
  w.key("tags");
  w.beginObject();
  for (const auto& [k, v] : e.tags) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
  w.key("extra");
  w.value(json::Value(e.extra));
  w.key("breadcrumbs");
  w.beginObject();
  w.key("values");
  w.beginArray();
  for (const Breadcrumb& b : e.breadcrumbs) writeBreadcrumb(w, b);
  w.endArray();
  w.endObject();
  // Exceptions take precedence: an event that has both exceptions and a stack is sent without the
  // stack.
  if (!e.exceptions.empty()) {
    // Sentry lists a chain from the innermost cause to the error that was logged.
    w.key("exception");
    w.beginObject();
    w.key("values");
    w.beginArray();
    // The list holds the logged error first, so {outer, cause} is written as cause, outer.
    for (auto it = e.exceptions.rbegin(); it != e.exceptions.rend(); ++it) {
      w.beginObject();
      w.key("type");
      w.string(it->type);
      w.key("value");
      w.string(it->value);
      w.endObject();
    }
    w.endArray();
    w.endObject();
  } else if (o.attachStacktrace && !e.stack.empty()) {
    // Frames go oldest first.
    w.key("threads");
    w.beginObject();
    w.key("values");
    w.beginArray();
    w.beginObject();
    w.key("current");
    w.boolean(true);
    w.key("crashed");
    w.boolean(false);
    w.key("stacktrace");
    w.beginObject();
    w.key("frames");
    w.beginArray();
    for (auto it = e.stack.rbegin(); it != e.stack.rend(); ++it) {
      w.beginObject();
      w.key("function");
      w.string(it->function);
      // The line number goes out only together with a file name, as it means nothing alone.
      if (!it->file.empty()) {
        w.key("filename");
        w.string(it->file);
        w.key("lineno");
        w.unsignedInteger(it->line);
      }
      w.endObject();
    }
    w.endArray();
    w.endObject();
    w.endObject();
    w.endArray();
    w.endObject();
  }
  w.key("sdk");
  w.beginObject();
  w.key("name");
  w.string("korvane-agent-proxy");
  w.key("version");
  w.string("1");
  w.endObject();
  w.endObject();
  return w.take();
}

std::string encodeEnvelope(const Event& e, const Options& o) {
  // The payload is encoded first because the item header states its length, in bytes and without
  // the newline that follows it.
  std::string payload = encodeEvent(e, o);
  json::Writer head;
  head.beginObject();
  head.key("event_id");
  head.string(e.eventId);
  head.key("sent_at");
  // This is the time of encoding, which can be well after the event's own timestamp if it waited
  // in the queue.
  head.string(rfc3339(std::chrono::system_clock::now()));
  head.endObject();
  json::Writer item;
  item.beginObject();
  item.key("type");
  item.string("event");
  item.key("length");
  item.unsignedInteger(payload.size());
  item.key("content_type");
  item.string("application/json");
  item.endObject();
  return head.take() + "\n" + item.take() + "\n" + payload + "\n";
}

}  // namespace kap::sentry
