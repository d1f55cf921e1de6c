/*
 * Turns log entries into Sentry reports. Entries that pass the sampler become breadcrumbs in the
 * hook's scope, and those at error level or above also become an event with the stored
 * breadcrumbs, the tags, the fields and an error chain or stack. The tags are read from a JSON
 * file when the logger branch is built and stay fixed for the life of the hook. The hook is teed
 * onto an existing logger, so the client must exist first; AddSentryHandler then installs the
 * result as the process logger.
 */
#include "common/sentry/log_hook.h"

#include "common/base/files.h"
#include "common/json/json.h"
#include "common/logger/line_encoder.h"

namespace kap::sentry {

using logger::Entry;
using logger::Field;
using logger::FieldValue;
using logger::Level;
using logger::Log;

namespace {

constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::minutes(10);
constexpr int64_t kDefaultCount = 100;
// A tags file is a handful of members; anything bigger is not one.
constexpr size_t kMaxTagsFile = 1 << 20;

// Levels below Debug share "debug" and those above Error share "fatal", so the result is one of
// the five names a breadcrumb may carry.
std::string crumbLevel(Level l) {
  if (l <= Level::Debug) return "debug";
  if (l == Level::Info) return "info";
  if (l == Level::Warn) return "warning";
  if (l == Level::Error) return "error";
  return "fatal";
}

json::Value fieldJson(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json::Value(x);
        } else if constexpr (std::is_same_v<T, kap::Error>) {
          return json::Value(x.text());
        } else if constexpr (std::is_same_v<T, bool>) {
          return json::Value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no notation for infinities or NaN, so they go out as strings.
          if (!std::isfinite(x))
            return json::Value(std::isnan(x) ? "NaN" : x > 0 ? "+Inf" : "-Inf");
          return json::Value(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // Passes the exact integer beside the double, which alone would turn 2^53 + 1 into 2^53.
          return json::Value(json::Number{static_cast<double>(x), x});
        } else {
          return json::Value(static_cast<double>(x));
        }
      },
      v);
}

json::Object fieldsJson(std::span<const Field> fields) {
  json::Object o;
  for (const Field& f : fields) json::set(o, f.key, fieldJson(f.value));
  return o;
}

// A null gives an empty tag rather than no tag; numbers, arrays and objects become their JSON
// text.
std::string tagText(const json::Value& v) {
  if (v.isNull()) return "";
  if (v.isString()) return v.asString();
  if (v.isBool()) return v.asBool() ? "true" : "false";
  return json::write(v);
}

}  // namespace

std::map<std::string, std::string> LoadSentryTags(const std::string& path) {
  std::map<std::string, std::string> tags;
  // Non-blocking, so that a FIFO put in the file's place cannot hold up start-up.
  auto content = readWholeFile(path, {.nonBlocking = true, .maxBytes = kMaxTagsFile});
  if (!content) {
    Log().errorw("Failed to read sentry tags file",
                 {{"path", path}, {"error", content.error().text()}});
    return tags;
  }
  auto doc = json::parseWhole(*content);
  Error err;
  if (!doc) {
    err = is(doc.error(), json::ErrAfterTopLevelValue)
              ? newError("invalid character after the top-level value")
              : doc.error();
  } else if (!doc->isObject() && !doc->isNull()) {
    err = newError(fmt::format("cannot read a JSON {} as the tags object", doc->kind()));
  }
  if (err) {
    Log().errorw("Failed to parse sentry tags JSON", {{"path", path}, {"error", err.text()}});
    return tags;
  }
  if (doc->isNull()) return tags;
  for (const auto& [key, value] : doc->asObject()) {
    if (key == "name" || key == "version" || key == "firewall" || key == "strategy") continue;
    // Of repeated keys the last one counts.
    tags[key] = tagText(value);
  }
  return tags;
}

LogHook::LogHook(std::shared_ptr<Client> client, std::map<std::string, std::string> tags,
                 std::chrono::nanoseconds window, int64_t first, int64_t thereafter)
    : client_(std::move(client)),
      tags_(std::move(tags)),
      sampler_(window.count() > 0 ? window : kDefaultWindow, first > 0 ? first : kDefaultCount,
               thereafter > 0 ? thereafter : kDefaultCount) {}

void LogHook::write(const Entry& e) {
  if (e.level < Level::Info) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch());
  // An entry the sampler refuses leaves neither a breadcrumb nor a report.
  if (!sampler_.check(e.level, e.message, ns.count())) return;

  json::Object data = fieldsJson(e.fields);
  // The fields are copied here because `data` is moved into the event's extra further down.
  Breadcrumb crumb{e.time, crumbLevel(e.level), std::string(e.message), data};
  if (e.level < Level::Error) {
    scope_.addBreadcrumb(std::move(crumb));
    return;
  }

  Event ev;
  ev.breadcrumbs = scope_.addAndList(std::move(crumb));
  ev.time = e.time;
  ev.level = e.level > Level::Error ? "fatal" : "error";
  ev.logger = e.name.empty() ? "korvane-agent-proxy" : std::string(e.name);
  ev.message = e.message;
  ev.tags = tags_;
  ev.extra = std::move(data);
  for (const Field& f : e.fields) {
    const auto* err = std::get_if<kap::Error>(&f.value);
    // The limit covers the whole entry, not each field: of two error fields with chains of 7 and 5
    // errors, the first gives 7 and the second only its outermost 3.
    for (Error cur = err ? *err : Error(); cur && ev.exceptions.size() < kMaxLinkedErrors;
         cur = cur.unwrap()) {
      ev.exceptions.push_back({"kap::Error", cur.text()});
    }
  }
  if (ev.exceptions.empty()) {
    // The initialiser captures the stack now, on the logging thread; the body, which does the
    // costly naming of frames, runs only when the function is called.
    ev.resolveStack = [captured = boost::stacktrace::stacktrace()] {
      std::vector<Frame> out;
      for (logger::StackFrame& f : logger::callerStack(captured)) {
        out.push_back(Frame{std::move(f.function), std::move(f.file), f.line});
      }
      return out;
    };
  }
  client_->CaptureEvent(std::move(ev));
  // Above error level the logging thread waits up to 5 s for pending reports, as the process may
  // be about to end.
  if (e.level > Level::Error) client_->Flush(kFlushLimit);
}

kap::Error LogHook::sync() {
  if (!client_->Flush(kFlushLimit)) return newError("sentry: pending reports not sent within 5s");
  return {};
}

Result<std::shared_ptr<logger::Logger>> modifyToSentryLogger(std::shared_ptr<logger::Logger> base,
                                                             std::shared_ptr<Client> client,
                                                             const LogHookOptions& opts) {
  if (!base) return fail(newError("sentry branch: no logger to extend"));
  if (!client) return fail(newError("sentry branch: no Sentry client"));
  auto tags = LoadSentryTags(opts.tagsPath);
  // Set after the file is read, so it replaces any "component" found there.
  tags["component"] = "system";
  auto hook = std::make_shared<LogHook>(std::move(client), std::move(tags), opts.samplePeriod,
                                        opts.firstN, opts.thereafter);
  return base->withTee(std::move(hook));
}

kap::Error AddSentryHandler(std::shared_ptr<Client> client, const LogHookOptions& opts) {
  // Builds on the base logger, not the current `Log`, so a second call replaces the earlier hook
  // instead of stacking another on it.
  auto l = modifyToSentryLogger(logger::BaseLogPtr(), std::move(client), opts);
  if (!l) return l.error();
  logger::setLog(*l);
  return {};
}

}  // namespace kap::sentry
