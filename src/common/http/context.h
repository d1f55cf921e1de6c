// The request context: optional deadline, a cancellation signal that fires when the client goes
// away or the server shuts down, and typed private entries.
//
//   struct ClaimsKey { using type = Claims; };           // one tag type per key
//   auto ctx2 = ctx->withValue<ClaimsKey>(claims);        // derived context, same cancellation
//   if (const Claims* c = ctx2->value<ClaimsKey>()) ...
//   auto reg = ctx->onCancel([&] { socket.cancel(); });   // runs once; unregisters when destroyed
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <vector>

#include "common/base/errors.h"

namespace kap::http {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<const Context>;

// Watching for the signal's causes (such as the client going away) costs system calls, so the
// server starts it only for requests whose work asks about cancellation.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Runs once, at the first onCancel or cancelled() call, before that call looks at the signal;
  // `tag` is the one the watcher was set with. May run on any thread.
  virtual void startWatching(uint64_t tag) = 0;
};

// Shared by a root context and everything derived from it.
class CancelState {
 public:
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancelState;
    Registration(std::shared_ptr<CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    std::shared_ptr<CancelState> state_;
    uint64_t id_ = 0;
  };

  // Raises the signal once; later calls do nothing. Callbacks run on the calling thread.
  void cancel(Error reason);
  // The watcher started when the signal is first asked about; null takes it away.
  void setWatcher(std::shared_ptr<Watcher> w, uint64_t tag = 0);
  bool cancelled() const;
  Error reason() const;
  // Runs `cb` when the signal is raised (at once, on this thread, if it already was).
  static Registration onCancel(const std::shared_ptr<CancelState>& self, std::function<void()> cb);

 private:
  void startWatching() const;

  mutable std::mutex mu_;
  mutable std::shared_ptr<Watcher> watcher_;
  uint64_t watcherTag_ = 0;
  Error reason_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new root context with its own cancellation and no deadline.
  static std::shared_ptr<Context> make();

  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
  ContextPtr withDeadline(std::chrono::steady_clock::time_point d) const;

  template <typename Tag>
  ContextPtr withValue(typename Tag::type v) const {
    return withEntry(&typeid(Tag), std::make_shared<const typename Tag::type>(std::move(v)));
  }
  template <typename Tag>
  const typename Tag::type* value() const {
    return static_cast<const typename Tag::type*>(lookup(&typeid(Tag)));
  }

  // Cancellation (shared with the root and every derived context).
  void cancel(Error reason = ErrCanceled) const { cancel_->cancel(std::move(reason)); }
  bool done() const { return cancel_->cancelled(); }
  Error err() const { return cancel_->reason(); }
  CancelState::Registration onCancel(std::function<void()> cb) const {
    // The registration keeps this context, and so the root that holds the state, alive.
    return CancelState::onCancel(std::shared_ptr<CancelState>(shared_from_this(), cancel_),
                                 std::move(cb));
  }
  CancelState& cancelState() const { return *cancel_; }

 protected:
  // Use make(); `state` is the root's own.
  explicit Context(CancelState* state) : cancel_(state) {}

 private:
  ContextPtr withEntry(const std::type_info* tag, std::shared_ptr<const void> v) const;
  const void* lookup(const std::type_info* tag) const;

  // The root's, which lives in the same allocation as the root; a derived context keeps the
  // root alive through its parents.
  CancelState* cancel_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const std::type_info* tag_ = nullptr;
  std::shared_ptr<const void> value_;
  ContextPtr parent_;
};

}  // namespace kap::http
