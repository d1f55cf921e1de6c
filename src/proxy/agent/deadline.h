// The process's one watcher of agent exchange deadlines: a thread that ends an exchange whose
// deadline has passed, so a silent agent cannot hold a request for ever.
//
//   node.onExpiry = &abortExchange;  // runs on the watcher thread, under its lock
//   node.target = &exchangeState;
//   ExchangeDeadlines::instance().add(node, deadline);
//   ...                              // the exchange
//   ExchangeDeadlines::instance().remove(node);  // ended in time: nothing else happens
//
// It sleeps until the earliest deadline it knows of; a later one (the usual case: each exchange's
// deadline lies beyond the previous one's) does not wake it, and an exchange that ends just
// leaves the list. So a healthy exchange costs no system call and no event-loop work for its
// deadline, and leaves nothing pending that would keep an io_context's run() from returning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kap::agent {

class ExchangeDeadlines;

// An exchange's place in the deadline list, linked while its deadline is armed. The exchange
// owns it; the list only links it.
struct DeadlineNode {
  DeadlineNode* prev = nullptr;
  DeadlineNode* next = nullptr;
  ExchangeDeadlines* owner = nullptr;  // set while linked
  std::chrono::steady_clock::time_point at{};
  // Called with `target` on the watcher thread, under the list lock, once `at` has passed; the
  // node is unlinked by then. Must not block: every other arm and disarm waits for it.
  void (*onExpiry)(void* target) = nullptr;
  void* target = nullptr;
};

class ExchangeDeadlines {
 public:
  using Node = DeadlineNode;
  using Clock = std::chrono::steady_clock;

  // The one watcher; its thread starts with the first call.
  static ExchangeDeadlines& instance();

  void add(Node& n, Clock::time_point at);
  // Unlinks `n` if it is still linked; once this returns, its expiry cannot run any more.
  void remove(Node& n);

 private:
  ExchangeDeadlines() = default;
  void unlinkLocked(Node& n);
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point sleepingUntil_ = Clock::time_point::min();
  Node* head_ = nullptr;
};

// Starts the process's one thread that ends agent exchanges at their deadline (once; later
// calls do nothing). Pools call it when created, so the thread exists before any traffic.
void startDeadlineWatcher();

}  // namespace kap::agent
