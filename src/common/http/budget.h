// What the HTTP server holds in total, over all its connections: how many connections are open
// (with the pressure that shortens the waits of idle and slow callers as the budget fills) and how
// many request-body bytes are held at once.
//
//   ConnectionBudget conns(mu, cv, limits.maxConnections);
//   conns.started();                       // for every accepted connection; false at the budget
//   if (conns.underPressure()) due = std::min(due, now + limits.pressureTimeout);
//   conns.ended();                         // when it closes
//
//   BodyHold hold(bodies);                 // for one request's body, given back with the hold
//   if (!hold.holdAtLeast(declaredLength)) refuse503();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kap::http::detail {

// The connections open on a server, against its budget. The server's stop waits, on the
// server's own lock and condition, to see none left; the accept loop, stopped at the budget,
// is told through `onRoom` when one has ended.
class ConnectionBudget {
 public:
  ConnectionBudget(std::mutex& mu, std::condition_variable& cv, uint64_t max)
      : mu_(mu), cv_(cv), max_(max) {}

  // Counts a connection in. Returns true when this one took the server under pressure: above
  // four fifths of the budget.
  bool started() {
    const uint64_t n = n_.fetch_add(1) + 1;
    if (n * 5 <= max_ * 4 || pressure_.load(std::memory_order_relaxed)) return false;
    bool was = false;
    return pressure_.compare_exchange_strong(was, true);
  }
  // Counts a connection out. Pressure ends below three fifths of the budget.
  void ended() {
    const uint64_t n = n_.fetch_sub(1) - 1;
    if (n * 5 < max_ * 3 && pressure_.load(std::memory_order_relaxed)) {
      pressure_.store(false, std::memory_order_relaxed);
    }
    if (n < max_ && waitingForRoom_.exchange(false) && onRoom) onRoom();
    if (n == 0) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }

  bool none() const { return n_.load() == 0; }
  uint64_t open() const { return n_.load(std::memory_order_relaxed); }
  uint64_t max() const { return max_; }
  bool underPressure() const { return pressure_.load(std::memory_order_relaxed); }

  // For the accept loop: true when the budget is spent, and then onRoom is called once a
  // connection ends (the mark is set before the count is read, so an end in between is seen).
  bool fullAskRoom() {
    waitingForRoom_.store(true);
    if (n_.load() < max_) {
      waitingForRoom_.store(false);
      return false;
    }
    return true;
  }

  // The accept loop has ended: nobody waits for room any more.
  void stopAskingRoom() { waitingForRoom_.store(false); }

  // Called, on whatever thread ended a connection, when the accept loop asked for room.
  std::function<void()> onRoom;

 private:
  std::atomic<uint64_t> n_{0};
  std::atomic<bool> pressure_{false};
  std::atomic<bool> waitingForRoom_{false};
  std::mutex& mu_;
  std::condition_variable& cv_;
  const uint64_t max_;
};

// Request-body bytes held at once over all connections, against their budget.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t max) : max_(max) {}

  bool take(uint64_t n) {
    uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > max_ || held > max_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give(uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  uint64_t max() const { return max_; }

  // Counts a refusal. Returns the refusals since the last line about them when that line is a
  // minute old (or there was none): the caller then writes one; else 0.
  uint64_t refusedDue(std::chrono::steady_clock::time_point now) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    const int64_t at = now.time_since_epoch().count();
    int64_t last = lastLine_.load(std::memory_order_relaxed);
    if (last != kNever && at - last < kMinute) return 0;
    if (!lastLine_.compare_exchange_strong(last, at, std::memory_order_relaxed)) return 0;
    return refused_.exchange(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> refused_{0};
  static constexpr int64_t kNever = INT64_MIN;
  static constexpr int64_t kMinute =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1))
          .count();
  std::atomic<int64_t> lastLine_{kNever};
  const uint64_t max_;
};

// One request's share of the body budget, given back when the hold ends.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& b) : budget_(b) {}
  ~BodyHold() { budget_.give(n_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Makes what is held at least `total` bytes; false when the budget cannot take it.
  bool holdAtLeast(uint64_t total) {
    if (total <= n_) return true;
    if (!budget_.take(total - n_)) return false;
    n_ = total;
    return true;
  }

 private:
  BodyBudget& budget_;
  uint64_t n_ = 0;
};

}  // namespace kap::http::detail
