/*
 * Books connections against a total and a per-user limit and keeps a queue of tickets for those
 * who must wait. take and tryTake book one for a user, returnIdle gives back the user's share
 * while the connection stays open, and ended also lowers the open count. Nothing here locks, so
 * callers must serialise their calls.
 */
#include "proxy/agent/admission.h"

#include <algorithm>
#include <utility>

namespace kap::agent {

Admission::Admission(AdmissionLimits limits) : limits_(limits) {
  // A limit of 0 would admit nobody, so both are at least 1.
  limits_.maxConnections = std::max<size_t>(limits_.maxConnections, 1);
  limits_.maxPerUser = std::max<size_t>(limits_.maxPerUser, 1);
}

Admission::Holder* Admission::find(std::string_view user) {
  for (Holder& h : held_) {
    if (h.user.size() == user.size() && std::equal(user.begin(), user.end(), h.user.begin())) {
      return &h;
    }
  }
  return nullptr;
}

const Admission::Holder* Admission::find(std::string_view user) const {
  return const_cast<Admission*>(this)->find(user);
}

size_t Admission::heldBy(std::string_view user) const {
  const Holder* h = find(user);
  return h ? h->held : 0;
}

bool Admission::mayTake(std::string_view user, size_t idle) const {
  return roomFor(idle) && heldBy(user) < limits_.maxPerUser;
}

void Admission::take(std::string_view user, bool idleOne) {
  if (!idleOne) ++open_;
  if (Holder* h = find(user)) {
    if (h->held++ == 0) --idleUsers_;
  } else {
    held_.push_back(Holder{std::string(user), 1});
  }
}

bool Admission::tryTake(std::string_view user, size_t idle) {
  if (!roomFor(idle)) return false;
  if (Holder* h = find(user)) {
    if (h->held >= limits_.maxPerUser) return false;
    if (h->held++ == 0) --idleUsers_;
  } else {
    held_.push_back(Holder{std::string(user), 1});
  }
  // With an idle connection at hand that one is reused, so the open count stays.
  if (idle == 0) ++open_;
  return true;
}

void Admission::returnIdle(std::string_view user) {
  Holder* h = find(user);
  if (!h || h->held == 0) return;
  // Users holding nothing keep their entry for reuse until too many gather: with maxConnections
  // 10, the eleventh clears them all.
  if (--h->held == 0 && ++idleUsers_ > limits_.maxConnections) dropIdleUsers();
}

void Admission::dropIdleUsers() {
  std::erase_if(held_, [](const Holder& h) { return h.held == 0; });
  idleUsers_ = 0;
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

// Skips users at their limit so that they don't block those queued behind them. It books nothing:
// the caller still has to call take.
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
