#include "proxy/mqtt/hand_off_queue.h"

#include <utility>

namespace kap::mqtt {
namespace {

// How long a stop keeps handing off what is still waiting before it drops the rest.
constexpr auto kDrainLimit = std::chrono::seconds(1);

}  // namespace

HandOffQueue::HandOffQueue(size_t maxWaiting, std::function<void(Outgoing&)> handOff,
                           std::function<void(size_t)> dropped)
    : maxWaiting_(maxWaiting), handOff_(std::move(handOff)), dropped_(std::move(dropped)) {}

void HandOffQueue::start() {
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

HandOffQueue::Offer HandOffQueue::offer(Outgoing& m) {
  std::unique_lock lk(mu_);
  if (!running_) return Offer::Stopped;
  // Dropped here and now, so the caller hears of it (and may send it again later).
  if (waiting_.size() >= maxWaiting_) return Offer::Full;
  waiting_.push_back(std::move(m));
  lk.unlock();
  cv_.notify_one();
  return Offer::Queued;
}

void HandOffQueue::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) break;
    Outgoing m = std::move(waiting_.front());
    waiting_.pop_front();
    lk.unlock();
    handOff_(m);
    lk.lock();
  }
  // Stopping: what still waits gets a short while, then is dropped and counted.
  const auto until = std::chrono::steady_clock::now() + kDrainLimit;
  while (!waiting_.empty() && std::chrono::steady_clock::now() < until) {
    Outgoing m = std::move(waiting_.front());
    waiting_.pop_front();
    lk.unlock();
    handOff_(m);
    lk.lock();
  }
  if (!waiting_.empty()) {
    const size_t dropped = waiting_.size();
    waiting_.clear();
    running_ = false;
    lk.unlock();
    dropped_(dropped);
    return;
  }
  running_ = false;
}

void HandOffQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kap::mqtt
