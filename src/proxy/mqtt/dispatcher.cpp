/*
 * Runs watch handlers on a single thread, fed by posted completions and a map of deadlines sorted
 * by time. Callers only change this state under mu_ and wake the thread, which collects what is
 * due under the lock and calls it after unlocking, so a handler may itself call watch or complete.
 * Taking a watch out of the map is what limits its handler to one run.
 */
#include "proxy/mqtt/dispatcher.h"

#include <utility>
#include <vector>

namespace kap::mqtt {

Dispatcher::Dispatcher() : thread_([this] { run(); }) {}

Dispatcher::~Dispatcher() { shutdown(); }

uint64_t Dispatcher::watch(std::chrono::milliseconds timeout, Handler h) {
  auto at = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lk(mu_);
  uint64_t id = nextID_++;
  if (stopping_) return id;  // dropped: nothing runs after shutdown
  auto it = deadlines_.emplace(at, id);
  watches_.emplace(id, Watch{std::move(h), it});
  cv_.notify_one();
  return id;
}

void Dispatcher::complete(uint64_t id, Outcome o) {
  std::lock_guard lk(mu_);
  if (stopping_ || !watches_.contains(id)) return;
  completions_.emplace_back(id, std::move(o));
  cv_.notify_one();
}

void Dispatcher::shutdown() {
  std::unordered_map<uint64_t, Watch> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The local map outlives both the lock and the join, so whatever the dropped handlers captured
    // is destroyed without mu_ held.
    dropped.swap(watches_);
    deadlines_.clear();
    completions_.clear();
    cv_.notify_one();
  }
  // Never called from a handler: the publisher shuts the dispatcher down from its own
  // destructor before anything a handler refers to goes away.
  if (thread_.joinable()) thread_.join();
}

std::optional<Dispatcher::Handler> Dispatcher::takeLocked(uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return std::nullopt;
  Handler h = std::move(it->second.handler);
  deadlines_.erase(it->second.deadline);
  watches_.erase(it);
  return h;
}

void Dispatcher::run() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // Completions posted while handlers ran unlocked had no waiter to notify; waiting regardless
    // would leave them until the next wake-up.
    if (completions_.empty()) {
      if (deadlines_.empty()) {
        cv_.wait(lk);
      } else {
        cv_.wait_until(lk, deadlines_.begin()->first);
      }
      if (stopping_) break;
    }
    std::vector<std::pair<Handler, Outcome>> ready;
    // Completions go before deadlines: a watch with both due ends with its posted outcome, and a
    // second completion for its id finds nothing.
    while (!completions_.empty()) {
      auto [id, outcome] = std::move(completions_.front());
      completions_.pop_front();
      if (auto h = takeLocked(id)) ready.emplace_back(std::move(*h), std::move(outcome));
    }
    auto now = std::chrono::steady_clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      uint64_t id = deadlines_.begin()->second;
      if (auto h = takeLocked(id)) ready.emplace_back(std::move(*h), Outcome{.timedOut = true});
    }
    if (ready.empty()) continue;
    lk.unlock();
    for (auto& [h, o] : ready) h(o);
    ready.clear();  // captured state is released here, outside the lock
    lk.lock();
  }
}

}  // namespace kap::mqtt
