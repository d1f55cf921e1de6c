/*
 * Delivers error reports from one background thread. CaptureEvent queues an event under mu_ and
 * wakes run(), which takes events out one at a time and releases the lock while deliver() encodes
 * and posts. The answer's headers go to noteRateLimit, which may push pausedUntil_ forward, and
 * both CaptureEvent and run() test that time before they accept or send an event. Close raises
 * stopping_ and abort_, which end the loop and the post in progress, and then joins the thread.
 */
#include "common/sentry/client.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "common/base/text.h"
#include "common/sentry/transport.h"

namespace kap::sentry {

namespace {

constexpr std::string_view kClientName = "korvane-agent-proxy/1";
// A rate limit longer than this is taken as this: a garbled header must not silence reports for
// the rest of the run.
constexpr auto kMaxPause = std::chrono::hours(1);
constexpr auto kDefaultPause = std::chrono::seconds(60);

// "2.1" gives 3 and "soon" gives nothing, which callers treat as no usable limit.
std::optional<int64_t> parseSeconds(std::string_view s) {
  s = trimASCIISpace(s);
  // Whole seconds; a fraction is rounded up.
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (!allDigitsASCII(whole)) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(whole.data(), whole.data() + whole.size(), v);
  // A run of digits too long for int64_t lands here and counts as the longest pause.
  if (r.ec != std::errc())
    return std::chrono::duration_cast<std::chrono::seconds>(kMaxPause).count();
  if (dot != std::string_view::npos) ++v;
  return v;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Create(Options o) {
  auto dsn = ParseDsn(o.dsn);
  if (!dsn) return fail(dsn.error());
  auto target = parseTarget(dsn->envelopeUrl());
  if (!target) return fail(dsnError(target.error().text()));
  auto transport = Transport::create(std::move(*target), o.caFile);
  if (!transport) return fail(transport.error());
  std::shared_ptr<Client> c(new Client(std::move(o), std::move(*dsn), std::move(*transport)));
  // The thread starts last, when every member it uses is in place. It holds a raw pointer because
  // a shared one would keep the client alive for good; the destructor joins it before the members
  // go.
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
    // A repeated call, such as the destructor's after an explicit Close, finds the thread already
    // joined and has nothing to do.
    if (stopping_ && !sender_.joinable()) return;
    stopping_ = true;
    queue_.clear();
  }
  abort_ = true;
  wake_.notify_all();
  idle_.notify_all();
  // Called on the sender thread itself, Close only signals, since a thread cannot join itself.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

std::string Client::CaptureEvent(Event e) {
  if (e.eventId.empty()) e.eventId = newEventId();
  // The id is copied now because the event is moved into the queue before the return.
  std::string id = e.eventId;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return {};
    if (std::chrono::steady_clock::now() < pausedUntil_) {
      ++stats_.rateLimited;
      return {};
    }
    // An event being delivered has already left the queue, so with a queueSize of 2 one may be in
    // flight while two wait.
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
  // An empty queue is not enough: busy_ covers the event that run() has taken out but not finished
  // posting. Closing the client also ends the wait.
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
    // The pause is tested again here because an event may have been queued before the answer that
    // started it arrived.
    if (std::chrono::steady_clock::now() < pausedUntil_) {
      ++stats_.rateLimited;
    } else {
      // Set before the lock is released; otherwise Flush could see an empty queue and return while
      // the last post is still running.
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

// A non-empty limits header decides alone, and Retry-After is read only without it, on a 429. In
// the sample below the first item names "error" and the second has no categories, so it covers
// everything; the longer one wins, 2700 seconds. "120:transaction" alone sets no pause.
void Client::noteRateLimit(long status, const std::string& retryAfter, const std::string& limits) {
  std::optional<int64_t> secs;
  if (!limits.empty()) {
    // "60:error;transaction:organization, 2700::key": seconds, categories, scope...
    std::string_view rest = limits;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trimASCIISpace(rest.substr(0, comma));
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
        std::string_view cat = trimASCIISpace(cats.substr(0, semi));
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
  // A later, shorter limit never cuts a running pause short.
  pausedUntil_ = std::max(pausedUntil_, std::chrono::steady_clock::now() + pause);
}

void Client::deliver(Event& e) {
  // Resolving the stack is left to the sender thread, so the capturing thread does not pay for it.
  // It is skipped when there are exceptions, since encodeEvent then writes no stack.
  if (e.stack.empty() && e.exceptions.empty() && e.resolveStack && opts_.attachStacktrace) {
    e.stack = e.resolveStack();
  }
  PostResult r = transport_->postEnvelope(encodeEnvelope(e, opts_), auth_, kClientName,
                                          opts_.requestTimeout, abort_);
  // This must come before the lock below: noteRateLimit takes mu_ itself, and the mutex is not
  // recursive.
  if (r.completed) noteRateLimit(r.status, r.retryAfter, r.rateLimits);
  std::lock_guard<std::mutex> lock(mu_);
  if (r.completed && r.status >= 200 && r.status < 300) {
    ++stats_.sent;
  } else {
    ++stats_.failed;
  }
}

}  // namespace kap::sentry
