/*
 * Holds the armed deadlines in an unsorted intrusive list that one detached thread scans in full
 * at each wake-up. Adding and removing a node take constant time under the mutex. The thread holds
 * that same mutex while it scans and makes the expiry calls, and gives it up only while it waits.
 */
#include "proxy/agent/deadline.h"

#include <thread>

namespace kap::agent {

ExchangeDeadlines& ExchangeDeadlines::instance() {
  // Never destroyed: exchanges may end during the process's exit. Its thread starts with it.
  static ExchangeDeadlines* const self = [] {
    auto* d = new ExchangeDeadlines();
    std::thread([d] { d->run(); }).detach();
    return d;
  }();
  return *self;
}

void ExchangeDeadlines::add(Node& n, Clock::time_point at) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    n.at = at;
    n.owner = this;
    n.prev = nullptr;
    n.next = head_;
    if (head_) head_->prev = &n;
    head_ = &n;
    // An idle thread sleeps until max, so a deadline of 100 wakes it; one sleeping until 100 is
    // not woken for 200. Before the first scan the value is min and no wake is needed, as that
    // scan finds the node.
    wake = at < sleepingUntil_;
  }
  if (wake) cv_.notify_one();
}

void ExchangeDeadlines::remove(Node& n) {
  std::lock_guard lk(mu_);
  unlinkLocked(n);
}

void ExchangeDeadlines::unlinkLocked(Node& n) {
  if (!n.owner) return;
  if (n.prev) n.prev->next = n.next;
  if (n.next) n.next->prev = n.prev;
  if (head_ == &n) head_ = n.next;
  n.prev = n.next = nullptr;
  n.owner = nullptr;
}

void ExchangeDeadlines::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    const auto now = Clock::now();
    auto earliest = Clock::time_point::max();
    for (Node* n = head_; n;) {
      // Read before the unlink, which clears n->next.
      Node* next = n->next;
      if (n->at <= now) {
        // Under the list lock, so the exchange cannot end and free its state meanwhile.
        unlinkLocked(*n);
        n->onExpiry(n->target);
      } else if (n->at < earliest) {
        earliest = n->at;
      }
      n = next;
    }
    sleepingUntil_ = earliest;
    if (earliest == Clock::time_point::max()) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, earliest);
    }
  }
}

void startDeadlineWatcher() { ExchangeDeadlines::instance(); }

}  // namespace kap::agent
