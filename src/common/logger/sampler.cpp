#include "common/logger/sampler.h"

#include <cstdint>

namespace kap::logger {

namespace {

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

Sampler::Sampler(std::chrono::nanoseconds tick, int64_t first, int64_t thereafter)
    : tick_(tick.count()), first_(first), thereafter_(thereafter) {}

Sampler::~Sampler() {
  for (auto& t : tables_) delete[] t.load(std::memory_order_acquire);
}

Sampler::Counter* Sampler::levelTable(size_t li) {
  Counter* table = tables_[li].load(std::memory_order_acquire);
  if (table) return table;
  auto made = std::make_unique<Counter[]>(kCountersPerLevel);
  // Two threads may make one at the same moment; the first one stored is the one used.
  if (tables_[li].compare_exchange_strong(table, made.get(), std::memory_order_acq_rel)) {
    return made.release();
  }
  return table;
}

uint64_t Sampler::Counter::incCheckReset(int64_t now, int64_t tick) {
  int64_t resetAfter = resetAt.load(std::memory_order_acquire);
  if (resetAfter > now) return count.fetch_add(1, std::memory_order_acq_rel) + 1;
  count.store(1, std::memory_order_release);
  // A window that would end past the clock's range ends at its last instant instead.
  const int64_t end = now > INT64_MAX - tick ? INT64_MAX : now + tick;
  if (!resetAt.compare_exchange_strong(resetAfter, end, std::memory_order_acq_rel)) {
    // Another thread opened the new window at the same moment and also restarted the count:
    // this entry is one more in that window.
    return count.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  return 1;
}

bool Sampler::check(Level level, std::string_view message, int64_t nowNanos) {
  int li = static_cast<int>(level) + 1;
  if (li < 0) li = 0;
  if (li >= static_cast<int>(kLevels)) li = kLevels - 1;
  const uint64_t n =
      levelTable(static_cast<size_t>(li))[fnv1a(message) % kCountersPerLevel].incCheckReset(
          nowNanos, tick_);
  if (n <= static_cast<uint64_t>(first_)) return true;
  return thereafter_ > 0 && (n - first_) % static_cast<uint64_t>(thereafter_) == 0;
}

}  // namespace kap::logger
