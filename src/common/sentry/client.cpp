#include "common/sentry/client.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <random>

#include "common/base/text.h"
#include "common/sentry/transport.h"

namespace kap::sentry {

namespace {

constexpr std::string_view kClientName = "korvane-agent-proxy/1";
// A rate limit longer than this is taken as this: a garbled header must not silence reports for
// the rest of the run.
constexpr auto kMaxPause = std::chrono::hours(1);
constexpr auto kDefaultPause = std::chrono::seconds(60);

Error dsnError(std::string_view what) { return newError(fmt::format("invalid DSN: {}", what)); }

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int rem = static_cast<int>(ms % 1000);
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseSeconds(std::string_view s) {
  s = trim(s);
  // Whole seconds; a fraction is rounded up.
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (!allDigitsASCII(whole)) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  if (r.ec != std::errc())
    return std::chrono::duration_cast<std::chrono::seconds>(kMaxPause).count();
  if (dot != std::string_view::npos) ++v;
  return v;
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

std::mutex hubMu;
std::shared_ptr<Client> hubClient;

}  // namespace

// ---- DSN ----

Result<Dsn> ParseDsn(std::string_view s) {
  Dsn d;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(dsnError("missing scheme"));
  d.scheme = lowerASCII(s.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return fail(dsnError("unsupported scheme"));
  std::string_view rest = s.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return fail(dsnError("query and fragment are not allowed"));
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return fail(dsnError("missing public key"));
  std::string_view user = authority.substr(0, at);
  std::string_view host = authority.substr(at + 1);
  size_t colon = user.find(':');
  d.publicKey = user.substr(0, colon);
  if (colon != std::string_view::npos) d.secretKey = user.substr(colon + 1);
  if (d.publicKey.empty()) return fail(dsnError("missing public key"));
  if (host.empty()) return fail(dsnError("missing host"));
  // The port, when given, follows the last colon outside an IPv6 literal.
  size_t portColon = host.rfind(':');
  size_t bracket = host.rfind(']');
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket)) {
    std::string_view port = host.substr(portColon + 1);
    int p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (!allDigitsASCII(port) || r.ec != std::errc() || p < 1 || p > 65535) {
      return fail(dsnError("invalid port"));
    }
    if (portColon == 0) return fail(dsnError("missing host"));
  }
  d.host = host;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  std::string_view project =
      last == std::string_view::npos ? std::string_view() : path.substr(last + 1);
  if (project.empty()) return fail(dsnError("missing project id"));
  if (!allDigitsASCII(project)) return fail(dsnError("project id must be a number"));
  d.projectId = project;
  d.path = path.substr(0, last);
  return d;
}

std::string Dsn::envelopeUrl() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, projectId);
}

std::string Dsn::authHeader(std::string_view clientName) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}",
                              clientName, publicKey);
  if (!secretKey.empty()) h += fmt::format(", sentry_secret={}", secretKey);
  return h;
}

// ---- events ----

std::string NewEventId() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t a, b;
  {
    std::lock_guard<std::mutex> lock(mu);
    a = gen();
    b = gen();
  }
  return fmt::format("{:016x}{:016x}", a, b);
}

std::string EncodeEvent(const Event& e, const Options& o) {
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
  if (!e.exceptions.empty()) {
    // Sentry lists a chain from the innermost cause to the error that was logged.
    w.key("exception");
    w.beginObject();
    w.key("values");
    w.beginArray();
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

std::string EncodeEnvelope(const Event& e, const Options& o) {
  std::string payload = EncodeEvent(e, o);
  json::Writer head;
  head.beginObject();
  head.key("event_id");
  head.string(e.eventId);
  head.key("sent_at");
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

// ---- scope ----

void Scope::addBreadcrumb(Breadcrumb b) {
  std::lock_guard<std::mutex> lock(mu_);
  crumbs_.push_back(std::move(b));
  while (crumbs_.size() > max_) crumbs_.pop_front();
}

std::vector<Breadcrumb> Scope::addAndList(Breadcrumb b) {
  std::lock_guard<std::mutex> lock(mu_);
  crumbs_.push_back(std::move(b));
  while (crumbs_.size() > max_) crumbs_.pop_front();
  return {crumbs_.begin(), crumbs_.end()};
}

std::vector<Breadcrumb> Scope::breadcrumbs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {crumbs_.begin(), crumbs_.end()};
}

// ---- client ----

Result<std::shared_ptr<Client>> Client::Create(Options o) {
  auto dsn = ParseDsn(o.dsn);
  if (!dsn) return fail(dsn.error());
  auto target = ParseTarget(dsn->envelopeUrl());
  if (!target) return fail(dsnError(target.error().text()));
  auto transport = Transport::Create(std::move(*target), o.caFile);
  if (!transport) return fail(transport.error());
  std::shared_ptr<Client> c(new Client(std::move(o), std::move(*dsn), std::move(*transport)));
  c->sender_ = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

Client::Client(Options o, Dsn d, std::unique_ptr<Transport> t)
    : opts_(std::move(o)), dsn_(std::move(d)), transport_(std::move(t)) {
  auth_ = dsn_.authHeader(kClientName);
}

Client::~Client() { Close(); }

void Client::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !sender_.joinable()) return;
    stopping_ = true;
    queue_.clear();
  }
  abort_ = true;
  wake_.notify_all();
  idle_.notify_all();
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

std::string Client::CaptureEvent(Event e) {
  if (e.eventId.empty()) e.eventId = NewEventId();
  std::string id = e.eventId;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return {};
    if (std::chrono::steady_clock::now() < pausedUntil_) {
      ++stats_.rateLimited;
      return {};
    }
    if (queue_.size() >= opts_.queueSize) {
      ++stats_.dropped;
      return {};
    }
    queue_.push_back(std::move(e));
  }
  wake_.notify_one();
  return id;
}

bool Client::Flush(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

Client::Stats Client::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

void Client::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    if (std::chrono::steady_clock::now() < pausedUntil_) {
      ++stats_.rateLimited;
    } else {
      busy_ = true;
      lock.unlock();
      deliver(e);
      lock.lock();
      busy_ = false;
    }
    if (queue_.empty()) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

void Client::noteRateLimit(long status, const std::string& retryAfter, const std::string& limits) {
  std::optional<int64_t> secs;
  if (!limits.empty()) {
    // "60:error;transaction:organization, 2700::key": seconds, categories, scope...
    std::string_view rest = limits;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t c1 = item.find(':');
      auto s = parseSeconds(item.substr(0, c1));
      if (!s) continue;
      std::string_view cats;
      if (c1 != std::string_view::npos) {
        cats = item.substr(c1 + 1);
        cats = cats.substr(0, cats.find(':'));
      }
      bool applies = cats.empty();
      while (!cats.empty() && !applies) {
        size_t semi = cats.find(';');
        std::string_view cat = trim(cats.substr(0, semi));
        applies = cat == "error" || cat == "default";
        cats = semi == std::string_view::npos ? std::string_view() : cats.substr(semi + 1);
      }
      if (applies) secs = std::max(secs.value_or(0), *s);
    }
  } else if (status == 429) {
    secs = parseSeconds(retryAfter);
    if (!secs) secs = std::chrono::duration_cast<std::chrono::seconds>(kDefaultPause).count();
  }
  if (!secs) return;
  auto pause = std::min<std::chrono::seconds>(std::chrono::seconds(*secs), kMaxPause);
  std::lock_guard<std::mutex> lock(mu_);
  pausedUntil_ = std::max(pausedUntil_, std::chrono::steady_clock::now() + pause);
}

void Client::deliver(Event& e) {
  if (e.stack.empty() && e.exceptions.empty() && e.resolveStack && opts_.attachStacktrace) {
    e.stack = e.resolveStack();
  }
  PostResult r = transport_->postEnvelope(EncodeEnvelope(e, opts_), auth_, kClientName,
                                          opts_.requestTimeout, abort_);
  if (r.completed) noteRateLimit(r.status, r.retryAfter, r.rateLimits);
  std::lock_guard<std::mutex> lock(mu_);
  if (r.completed && r.status >= 200 && r.status < 300) {
    ++stats_.sent;
  } else {
    ++stats_.failed;
  }
}

// ---- hub ----

Result<std::shared_ptr<Client>> Init(Options o) {
  auto c = Client::Create(std::move(o));
  if (!c) return c;
  std::lock_guard<std::mutex> lock(hubMu);
  hubClient = *c;
  return c;
}

std::shared_ptr<Client> CurrentClient() {
  std::lock_guard<std::mutex> lock(hubMu);
  return hubClient;
}

bool Flush(std::chrono::nanoseconds timeout) {
  auto c = CurrentClient();
  return c ? c->Flush(timeout) : true;
}

}  // namespace kap::sentry
