// Who may hold an agent connection next: at most `maxConnections` connections in all (idle ones
// included, and those being opened), at most `maxPerUser` held by one token user at once, and the
// requests that must wait served in order of arrival, passing over those whose user is at their
// own limit so that one busy user cannot hold up the others.
//
//   Admission adm({.maxConnections = 64, .maxPerUser = 16});
//   if (adm.tryTake(user, idle)) ...  // an idle connection when idle > 0; else:
//   adm.enqueue(ticket)
//   ...                                                     // the exchange
//   adm.returnIdle(user);                                   // or adm.ended(&user)
//   while (auto next = adm.popEligible(idle)) ...           // let waiting requests in
//
// Counts and order only: no I/O, no lock. The connection pool keeps one under its own lock.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kap::agent {

struct AdmissionLimits {
  size_t maxConnections = 64;  // busy and idle together
  size_t maxPerUser = 16;      // held by one user at once
};

class Admission {
 public:
  // A request waiting for a connection; the pool's own waiter record derives from it.
  struct Ticket {
    virtual ~Ticket() = default;
    std::string user;

   private:
    friend class Admission;
    bool queued_ = false;
    std::list<std::shared_ptr<Ticket>>::iterator pos_;
  };

  // Limits below one are taken as one: a pool that may hold no connection would serve nobody.
  explicit Admission(AdmissionLimits limits);

  // Whether `user` may take a connection now, with `idle` connections lying idle: the user holds
  // fewer than their limit, and a connection is idle or another may be opened.
  bool mayTake(std::string_view user, size_t idle) const;
  // `user` takes a connection: an idle one, or one about to be opened (counted from now on).
  void take(std::string_view user, bool idleOne);
  // mayTake and take in one: when allowed, `user` takes an idle connection if `idle` > 0, else
  // one about to be opened. False when not allowed.
  bool tryTake(std::string_view user, size_t idle);
  // A connection `user` held lies idle again.
  void returnIdle(std::string_view user);
  // A connection ends (closed, dropped, or never opened after all): one fewer in all, and one
  // fewer held by `*holder` when it was held.
  void ended(const std::string* holder);

  // Queues a request at the end (a ticket already queued stays where it is).
  void enqueue(std::shared_ptr<Ticket> t);
  // Takes a request out of the queue; false when it was not queued.
  bool remove(Ticket& t);
  // The first queued request, in order of arrival, that may take a connection now, taken out of
  // the queue; null when none may. Requests of a user at their limit keep their place.
  std::shared_ptr<Ticket> popEligible(size_t idle);
  // Takes every queued request for which `pred` holds out of the queue, in order of arrival.
  template <typename Pred>
  std::vector<std::shared_ptr<Ticket>> removeWhere(Pred pred) {
    std::vector<std::shared_ptr<Ticket>> out;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!pred(static_cast<const Ticket&>(**it))) {
        ++it;
        continue;
      }
      (*it)->queued_ = false;
      out.push_back(std::move(*it));
      it = queue_.erase(it);
    }
    return out;
  }

  // Connections in all: idle, held, and being opened.
  size_t open() const { return open_; }
  size_t heldBy(std::string_view user) const;
  size_t waiting() const { return queue_.size(); }
  const AdmissionLimits& limits() const { return limits_; }

 private:
  bool roomFor(size_t idle) const { return idle > 0 || open_ < limits_.maxConnections; }

  AdmissionLimits limits_;
  size_t open_ = 0;
  struct Holder {
    std::string user;
    size_t held = 0;
  };
  Holder* find(std::string_view user);
  const Holder* find(std::string_view user) const;
  void dropIdleUsers();

  // Connections held per user, looked through in order: few users hold connections at once. A
  // user who holds none stays for a while (their next request costs no allocation); such
  // entries go when they outnumber the connections there may be.
  std::vector<Holder> held_;
  size_t idleUsers_ = 0;  // entries of held_ at zero
  std::list<std::shared_ptr<Ticket>> queue_;
};

}  // namespace kap::agent
