#include "proxy/agent/admission.h"

#include <algorithm>
#include <utility>

namespace kap::agent {

Admission::Admission(AdmissionLimits limits) : limits_(limits) {
  limits_.maxConnections = std::max<size_t>(limits_.maxConnections, 1);
  limits_.maxPerUser = std::max<size_t>(limits_.maxPerUser, 1);
}

size_t Admission::heldBy(std::string_view user) const {
  auto it = held_.find(user);
  return it == held_.end() ? 0 : it->second;
}

bool Admission::mayTake(std::string_view user, size_t idle) const {
  return roomFor(idle) && heldBy(user) < limits_.maxPerUser;
}

void Admission::take(std::string_view user, bool idleOne) {
  if (!idleOne) ++open_;
  auto it = held_.find(user);
  if (it == held_.end()) {
    held_.emplace(std::string(user), 1);
  } else {
    ++it->second;
  }
}

void Admission::returnIdle(std::string_view user) {
  auto it = held_.find(user);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

void Admission::ended(const std::string* holder) {
  if (open_ > 0) --open_;
  if (holder) returnIdle(*holder);
}

void Admission::enqueue(std::shared_ptr<Ticket> t) {
  if (!t || t->queued_) return;
  t->queued_ = true;
  Ticket& ref = *t;
  queue_.push_back(std::move(t));
  ref.pos_ = std::prev(queue_.end());
}

bool Admission::remove(Ticket& t) {
  if (!t.queued_) return false;
  t.queued_ = false;
  queue_.erase(t.pos_);  // may drop the last reference to `t`: touch nothing after this
  return true;
}

std::shared_ptr<Admission::Ticket> Admission::popEligible(size_t idle) {
  if (!roomFor(idle)) return nullptr;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (heldBy((*it)->user) >= limits_.maxPerUser) continue;
    std::shared_ptr<Ticket> t = std::move(*it);
    t->queued_ = false;
    queue_.erase(it);
    return t;
  }
  return nullptr;
}

}  // namespace kap::agent
