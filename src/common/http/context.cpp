/*
 * Implements the cancellation signal and the chain of contexts that share it. A derived context is
 * a copy that points at its parent and at the root's state. Asking about the signal first starts
 * the watcher; cancel() stores a reason, then runs the callbacks. One mutex guards all of this
 * state and is released before a watcher or callback runs.
 */
#include "common/http/context.h"

#include <algorithm>

namespace kap::http {

const Error ErrCanceled = newError("context canceled");
const Error ErrDeadlineExceeded = newError("context deadline exceeded");

CancelState::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancelState::Registration& CancelState::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters the callback held so far, which would otherwise stay with no handle to remove
    // it.
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

CancelState::Registration::~Registration() { reset(); }

// Once cancel() has taken the list the id is no longer found, and reset() neither stops nor awaits
// that callback.
void CancelState::Registration::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu_);
    auto& cbs = state_->callbacks_;
    auto it = std::find_if(cbs.begin(), cbs.end(), [&](const auto& e) { return e.first == id_; });
    if (it != cbs.end()) cbs.erase(it);
  }
  // Let go after the lock: this may be the last owner, and the mutex goes with the state.
  state_.reset();
  id_ = 0;
}

void CancelState::cancel(Error reason) {
  // A set reason is what marks the signal as raised, so it must not be null.
  if (!reason) reason = ErrCanceled;
  std::vector<std::pair<uint64_t, std::function<void()>>> toRun;
  {
    std::lock_guard lock(mu_);
    if (reason_) return;
    reason_ = std::move(reason);
    toRun.swap(callbacks_);
  }
  // Outside the lock: a callback may register or reset other callbacks.
  for (auto& [id, cb] : toRun) cb();
}

void CancelState::setWatcher(std::shared_ptr<Watcher> w, uint64_t tag) {
  std::lock_guard lock(mu_);
  watcher_ = std::move(w);
  watcherTag_ = tag;
}

void CancelState::startWatching() const {
  std::shared_ptr<Watcher> w;
  uint64_t tag = 0;
  {
    std::lock_guard lock(mu_);
    if (!watcher_) return;
    // Taking the watcher out under the lock makes it start once, even with several callers.
    w.swap(watcher_);
    tag = watcherTag_;
  }
  w->startWatching(tag);  // outside the lock: it may raise the signal at once
}

bool CancelState::cancelled() const {
  startWatching();
  std::lock_guard lock(mu_);
  return static_cast<bool>(reason_);
}

Error CancelState::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

CancelState::Registration CancelState::onCancel(const std::shared_ptr<CancelState>& self,
                                                std::function<void()> cb) {
  self->startWatching();
  {
    std::lock_guard lock(self->mu_);
    // Checked and queued under one lock, so a concurrent cancel() either finds the callback in the
    // list or has it run below.
    if (!self->reason_) {
      const uint64_t id = self->nextId_++;
      self->callbacks_.emplace_back(id, std::move(cb));
      return Registration(self, id);
    }
  }
  cb();
  return Registration();
}

namespace {

// A root context and its cancellation state in one allocation.
struct RootContext final : Context {
  RootContext() : Context(&state) {}
  CancelState state;
};

}  // namespace

std::shared_ptr<Context> Context::make() { return std::make_shared<RootContext>(); }

ContextPtr Context::withDeadline(std::chrono::steady_clock::time_point d) const {
  // The copy brings the deadline along: with 5 s left, asking for 8 s keeps 5, asking for 2 s
  // gives 2.
  auto c = std::make_shared<Context>(*this);
  // A derived context never outlives its parent's deadline.
  if (!deadline_ || d < *deadline_) c->deadline_ = d;
  c->tag_ = nullptr;
  c->value_.reset();
  c->parent_ = shared_from_this();
  return c;
}

ContextPtr Context::withEntry(const std::type_info* tag, std::shared_ptr<const void> v) const {
  auto c = std::make_shared<Context>(*this);
  c->tag_ = tag;
  c->value_ = std::move(v);
  c->parent_ = shared_from_this();
  return c;
}

const void* Context::lookup(const std::type_info* tag) const {
  // Nearest first, so a newer entry hides an older one with the same tag.
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->tag_ && *c->tag_ == *tag) return c->value_.get();
  }
  return nullptr;
}

}  // namespace kap::http
