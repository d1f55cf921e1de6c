#include "proxy/agent/connection_pool.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "common/logger/logger.h"

namespace kap::agent {

namespace asio = boost::asio;

const Error ErrNoFreeConnection = newError("no free agent connection");

// Idle connections stay bound to the io_context they last ran on (saving a registration per
// exchange), but an I/O object must never outlive its io_context; and a request waiting for a
// connection is a suspended frame that only its io_context may destroy. This service, one per
// io_context that has bound connections parked in a pool or requests waiting in one, tells the
// pool when that io_context shuts down: services shut down in reverse order of creation, and
// this one is created after the socket and timer services it relies on.
class ContextWatch : public asio::execution_context::service {
 public:
  using key_type = ContextWatch;
  static asio::execution_context::id id;

  explicit ContextWatch(asio::execution_context& ctx) : service(ctx) {}

  void watch(std::weak_ptr<ConnectionPool> pool) {
    std::lock_guard lk(mu_);
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ConnectionPool>> pools;
    {
      std::lock_guard lk(mu_);
      pools.swap(pools_);
    }
    for (auto& w : pools) {
      if (auto p = w.lock()) p->forgetContext(context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ConnectionPool>> pools_;
};

asio::execution_context::id ContextWatch::id;

// A request waiting for its turn. Its fields are under the pool's lock until the request is
// resumed; after that only the request reads them.
struct ConnectionPool::Waiter : Admission::Ticket {
  asio::any_io_executor executor;              // where the request runs
  asio::execution_context* context = nullptr;  // the executor's
  Resume resume;                               // set while queued
  WaitEnd outcome = WaitEnd::Pending;
  ConnectionPtr conn;  // granted: an idle connection, or null for the right to open one
};

ConnectionPool::ConnectionPool(std::string socketPath, PoolOptions opts)
    : socketPath_(std::move(socketPath)),
      opts_(opts),
      admission_({.maxConnections = opts.maxConnections, .maxPerUser = opts.maxPerUser}) {
  startDeadlineWatcher();
}

// Idle connections hold only a descriptor; destroying them closes it.
ConnectionPool::~ConnectionPool() = default;

std::shared_ptr<ConnectionPool> NewConnectionPool(std::string socketPath, PoolOptions opts) {
  return std::make_shared<ConnectionPool>(std::move(socketPath), opts);
}

size_t ConnectionPool::idleCount() const {
  std::lock_guard lk(mu_);
  return idleCountLocked();
}

size_t ConnectionPool::idleCountLocked() const {
  size_t n = 0;
  for (const auto& l : idle_) n += l.conns.size();
  return n;
}

size_t ConnectionPool::openCount() const {
  std::lock_guard lk(mu_);
  return admission_.open();
}

size_t ConnectionPool::heldBy(std::string_view user) const {
  std::lock_guard lk(mu_);
  return admission_.heldBy(user);
}

size_t ConnectionPool::waitingCount() const {
  std::lock_guard lk(mu_);
  return admission_.waiting();
}

ConnectionPool::IdleList& ConnectionPool::listFor(asio::execution_context* ctx) {
  for (auto& l : idle_)
    if (l.bound == ctx) return l;
  idle_.push_back(IdleList{ctx, {}});
  return idle_.back();
}

ConnectionPtr ConnectionPool::takeIdleLocked(asio::execution_context* want) {
  IdleList* pick = nullptr;
  for (auto& l : idle_) {
    if (l.conns.empty()) continue;
    if (l.bound == want) {
      pick = &l;
      break;
    }
    if (!pick || l.bound == nullptr) pick = &l;
  }
  if (!pick) return nullptr;
  ConnectionPtr c = std::move(pick->conns.back());
  pick->conns.pop_back();
  return c;
}

void ConnectionPool::watchLocked(asio::execution_context* ctx) {
  if (!ctx ||
      std::find(watchedContexts_.begin(), watchedContexts_.end(), ctx) != watchedContexts_.end()) {
    return;
  }
  auto self = weak_from_this();
  if (self.expired()) return;
  asio::use_service<ContextWatch>(*ctx).watch(std::move(self));
  watchedContexts_.push_back(ctx);
}

bool ConnectionPool::owns(AgentConnection& c) const { return c.poolTie().owner == this; }

void ConnectionPool::grantLocked(Waiter& w) {
  w.conn = takeIdleLocked(w.context);
  admission_.take(w.user, w.conn != nullptr);
  if (w.conn) {
    w.conn->poolTie().holder = w.user;
    w.conn->poolTie().held = true;
  }
  w.outcome = WaitEnd::Granted;
}

void ConnectionPool::dispatchLocked(std::vector<Wake>& wakes) {
  while (admission_.waiting() > 0) {
    auto t = admission_.popEligible(idleCountLocked());
    if (!t) return;
    auto w = std::static_pointer_cast<Waiter>(std::move(t));
    grantLocked(*w);
    Resume r = std::move(w->resume);
    wakes.push_back(Wake{std::move(w), std::move(r)});
  }
}

// Outside the lock: a request is resumed on its own executor, never inline.
void ConnectionPool::resumeOn(const asio::any_io_executor& ex, Resume resume) {
  if (!resume) return;
  asio::post(ex, [r = std::move(resume)]() mutable {
    auto& handler = *r;
    std::move(handler)();
  });
}

void ConnectionPool::wake(std::vector<Wake>& wakes) {
  for (Wake& k : wakes) resumeOn(k.waiter->executor, std::move(k.resume));
  wakes.clear();
}

void ConnectionPool::connectionEnded(const std::string* holder) {
  std::vector<Wake> wakes;
  {
    std::lock_guard lk(mu_);
    admission_.ended(holder);
    dispatchLocked(wakes);
  }
  wake(wakes);
}

asio::awaitable<Result<ConnectionPtr>> ConnectionPool::createNewConnection() {
  auto c = co_await newAgentConnection(socketPath_, opts_.maxIdle, opts_.connectTimeout);
  if (!c) {
    Error e = c.error();
    co_return fail(wrap("failed to create new connection: " + e.text(), e));
  }
  co_return std::move(*c);
}

asio::awaitable<Result<ConnectionPtr>> ConnectionPool::GetConnection(http::ContextPtr ctx,
                                                                     std::string user) {
  if (isClosed()) co_return fail(ErrPoolClosed);
  if (ctx->done()) co_return fail(ctx->err());
  auto passed = [&ctx] {
    auto d = ctx->deadline();
    return d && std::chrono::steady_clock::now() >= *d;
  };
  if (passed()) co_return fail(http::ErrDeadlineExceeded);

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::execution_context* here = &asio::query(ex, asio::execution::context);
  ConnectionPtr c;
  bool admitted = false;
  {
    std::lock_guard lk(mu_);
    if (admission_.tryTake(user, idleCountLocked())) {
      c = takeIdleLocked(here);  // none when none is idle: then the request opens one
      if (c) {
        c->poolTie().holder = user;
        c->poolTie().held = true;
      }
      admitted = true;
    }
  }
  bool queued = false;
  if (!admitted) {
    auto turn = co_await waitForTurn(ctx, user, ex);
    if (!turn) co_return fail(turn.error());
    c = std::move(*turn);
    queued = true;
  }

  // This request holds a place now: `c`, or the right to open a connection.
  while (c && !c->IsValid()) c = replaceStale(std::move(c), here, user);
  bool opened = false;
  if (!c) {
    auto made = co_await createNewConnection();
    if (!made) {
      connectionEnded(&user);  // the place it had kept for the connection
      co_return fail(made.error());
    }
    c = std::move(*made);
    // A fresh connection is used even under a tiny age limit, so that no limit can make a
    // request connect forever. From here its place ends with it, wherever that happens.
    auto& tie = c->poolTie();
    tie.pool = weak_from_this();
    tie.owner = this;
    tie.holder = user;
    tie.held = true;
    opened = true;
  }
  if (queued || opened) {
    // The caller may have gone, or run out of time, while this request waited or connected: it
    // sends nothing, and the connection serves the next request instead.
    Error gone;
    if (ctx->done()) {
      gone = ctx->err();
    } else if (passed()) {
      gone = http::ErrDeadlineExceeded;
    }
    if (gone) {
      ReleaseConnection(std::move(c));
      if (queued) gone = wrapText(ErrNoFreeConnection, gone);
      co_return fail(std::move(gone));
    }
  }
  c->Touch(ctx);
  co_return std::move(c);
}

ConnectionPtr ConnectionPool::replaceStale(ConnectionPtr stale, asio::execution_context* ctx,
                                           const std::string& user) {
  ConnectionPtr next;
  {
    std::lock_guard lk(mu_);
    // Untied, the stale connection leaves without touching the counts: its place passes on.
    stale->poolTie() = {};
    next = takeIdleLocked(ctx);
    if (next) {
      admission_.ended(nullptr);  // counted already: the stale one's place is not needed
      next->poolTie().holder = user;
      next->poolTie().held = true;
    }
  }
  stale->Close();  // too old; its close error does not matter
  return next;
}

asio::awaitable<Result<ConnectionPtr>> ConnectionPool::waitForTurn(
    const http::ContextPtr& ctx, const std::string& user, const asio::any_io_executor& ex) {
  auto w = std::make_shared<Waiter>();
  w->user = user;
  w->executor = ex;
  w->context = &asio::query(ex, asio::execution::context);
  std::weak_ptr<ConnectionPool> self = weak_from_this();
  // The caller going away and the deadline may each come on another thread; whichever decides
  // first (they or a granted connection) ends the wait.
  http::CancelState::Registration gone = ctx->onCancel([self, w] {
    if (auto p = self.lock()) p->endWait(*w, WaitEnd::Cancelled);
  });
  std::optional<asio::steady_timer> timer;
  if (auto d = ctx->deadline()) {
    timer.emplace(ex, *d);
    timer->async_wait([self, w](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto p = self.lock()) p->endWait(*w, WaitEnd::Expired);
    });
  }
  // The initiation refers to `w` rather than holding a copy: g++ 12 may release a reference
  // held by a temporary of a co_await expression twice.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, waiter = &w](auto handler) {
        queueOrResume(*waiter, std::make_unique<Resume::element_type>(std::move(handler)));
      },
      asio::use_awaitable);
  if (timer) timer->cancel();
  gone.reset();
  switch (w->outcome) {
    case WaitEnd::Granted:
      co_return std::move(w->conn);
    case WaitEnd::Cancelled:
      co_return fail(wrapText(ErrNoFreeConnection, ctx->err()));
    case WaitEnd::Expired:
      co_return fail(wrapText(ErrNoFreeConnection, http::ErrDeadlineExceeded));
    default:
      co_return fail(ErrPoolClosed);
  }
}

void ConnectionPool::queueOrResume(const std::shared_ptr<Waiter>& w, Resume resume) {
  {
    std::lock_guard lk(mu_);
    if (w->outcome == WaitEnd::Pending) {
      if (isClosed()) {
        w->outcome = WaitEnd::Closed;
      } else if (admission_.mayTake(w->user, idleCountLocked())) {
        grantLocked(*w);  // room was made since the request first looked
      } else {
        w->resume = std::move(resume);
        admission_.enqueue(w);
        watchLocked(w->context);
        return;
      }
    }
  }
  resumeOn(w->executor, std::move(resume));
}

void ConnectionPool::endWait(Waiter& w, WaitEnd how) {
  Resume resume;
  {
    std::lock_guard lk(mu_);
    if (w.outcome != WaitEnd::Pending) return;
    w.outcome = how;
    // Not queued yet: the request sees the outcome when it comes to queue.
    if (admission_.remove(w)) resume = std::move(w.resume);
  }
  resumeOn(w.executor, std::move(resume));
}

void ConnectionPool::ReleaseConnection(ConnectionPtr c) {
  if (!c) return;
  if (isClosed() || !owns(*c)) {
    // Not kept; closing it now rather than leaving the descriptor to the process's end.
    c->Close();
    return;
  }
  c->park();
  if (!c->IsValid() || c->cutShort()) {
    CloseConnection(std::move(c));
    return;
  }
  asio::execution_context* bound = c->boundContext();
  std::vector<Wake> wakes;
  {
    std::unique_lock lk(mu_);
    if (isClosed()) {  // closed meanwhile: Close() unbinds only what is in the pool
      lk.unlock();
      c->Close();
      return;
    }
    watchLocked(bound);
    auto& tie = c->poolTie();
    if (tie.held) admission_.returnIdle(tie.holder);
    tie.held = false;
    tie.holder.clear();
    listFor(bound).conns.push_back(std::move(c));
    dispatchLocked(wakes);
  }
  wake(wakes);
}

void ConnectionPool::forgetContext(asio::execution_context& ctx) {
  std::vector<std::shared_ptr<Admission::Ticket>> dropped;
  std::vector<Resume> frames;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(idle_.begin(), idle_.end(),
                           [&](const IdleList& l) { return l.bound == &ctx; });
    if (it != idle_.end()) {
      std::vector<ConnectionPtr> conns = std::move(it->conns);
      idle_.erase(it);
      keepUnbound(std::move(conns));
    }
    std::erase(watchedContexts_, &ctx);
    dropped = admission_.removeWhere(
        [&](const Admission::Ticket& t) { return static_cast<const Waiter&>(t).context == &ctx; });
    for (auto& t : dropped) {
      auto& w = static_cast<Waiter&>(*t);
      w.outcome = WaitEnd::Closed;
      frames.push_back(std::move(w.resume));
    }
  }
  // Destroyed here, outside the lock: the requests' frames go with their io_context, as those
  // suspended on its own operations do.
  frames.clear();
}

void ConnectionPool::keepUnbound(std::vector<ConnectionPtr> conns) {
  if (conns.empty()) return;
  auto& unbound = listFor(nullptr).conns;
  for (auto& c : conns) {
    c->detach();
    unbound.push_back(std::move(c));
  }
}

void ConnectionPool::CloseConnection(ConnectionPtr c) {
  if (!c) return;
  if (Error e = c->Close()) logger::Log().debugf("Error closing connection: {}", e.text());
}

void ConnectionPool::handleUsedConnection(ConnectionPtr c, bool reusable, bool succeeded) {
  if (!c) return;
  if (reusable && succeeded) {
    ReleaseConnection(std::move(c));
  } else {
    CloseConnection(std::move(c));
  }
}

Error ConnectionPool::Close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    doneRaised_.fetch_add(1);
  }
  std::vector<Wake> wakes;
  {
    std::lock_guard lk(mu_);
    std::vector<IdleList> lists = std::move(idle_);
    idle_.clear();
    for (auto& l : lists) keepUnbound(std::move(l.conns));
    for (auto& t : admission_.removeWhere([](const Admission::Ticket&) { return true; })) {
      auto w = std::static_pointer_cast<Waiter>(std::move(t));
      w->outcome = WaitEnd::Closed;
      Resume r = std::move(w->resume);
      wakes.push_back(Wake{std::move(w), std::move(r)});
    }
  }
  wake(wakes);
  return {};
}

}  // namespace kap::agent
