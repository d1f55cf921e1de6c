// The pool's admission rules without sockets: what counts against the caps, and who of the
// waiting requests is let in next.
#include "proxy/agent/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kap::agent {
namespace {

std::shared_ptr<Admission::Ticket> ticket(std::string user) {
  auto t = std::make_shared<Admission::Ticket>();
  t->user = std::move(user);
  return t;
}

// Lets in every waiting request that may take a connection now, taking a fresh one for each
// (no connection lies idle), and returns their users in the order they were let in.
std::vector<std::string> letIn(Admission& adm, size_t idle = 0) {
  std::vector<std::string> users;
  while (auto t = adm.popEligible(idle)) {
    adm.take(t->user, idle > 0);
    if (idle > 0) --idle;
    users.push_back(t->user);
  }
  return users;
}

TEST(Admission, IdleAndHeldConnectionsCountTogether) {
  Admission adm({.maxConnections = 2, .maxPerUser = 2});
  ASSERT_TRUE(adm.mayTake("alice", 0));
  adm.take("alice", false);
  adm.take("bob", false);
  EXPECT_EQ(adm.open(), 2u);
  EXPECT_FALSE(adm.mayTake("carol", 0)) << "two open: no third, whoever asks";

  adm.returnIdle("alice");  // alice's connection lies idle: it still counts, but may be taken
  EXPECT_EQ(adm.heldBy("alice"), 0u);
  EXPECT_EQ(adm.open(), 2u);
  EXPECT_FALSE(adm.mayTake("carol", 0));
  ASSERT_TRUE(adm.mayTake("carol", 1));
  adm.take("carol", true);
  EXPECT_EQ(adm.open(), 2u) << "taking an idle connection opens none";

  adm.ended(nullptr);  // an idle connection closed: one place free, nobody's hold changes
  EXPECT_EQ(adm.open(), 1u);
  EXPECT_EQ(adm.heldBy("bob"), 1u);
  const std::string bob = "bob";
  adm.ended(&bob);  // a held connection dropped: both counts go down
  EXPECT_EQ(adm.open(), 0u);
  EXPECT_EQ(adm.heldBy("bob"), 0u);
  EXPECT_EQ(adm.heldBy("carol"), 1u);
}

TEST(Admission, OneUserHoldsNoMoreThanTheirShare) {
  Admission adm({.maxConnections = 10, .maxPerUser = 2});
  ASSERT_TRUE(adm.tryTake("alice", 0));
  ASSERT_TRUE(adm.tryTake("alice", 3));
  EXPECT_EQ(adm.open(), 1u) << "the second took an idle one";
  EXPECT_FALSE(adm.mayTake("alice", 5)) << "at her share even with connections idle";
  EXPECT_FALSE(adm.tryTake("alice", 5));
  EXPECT_EQ(adm.heldBy("alice"), 2u);
  EXPECT_TRUE(adm.mayTake("bob", 0));
  EXPECT_TRUE(adm.mayTake("", 0)) << "requests without a user share a limit of their own";
  adm.returnIdle("alice");
  EXPECT_TRUE(adm.tryTake("alice", 1));

  // Users come and go, many more than there may be connections: the counts stay right.
  for (int i = 0; i < 100; ++i) {
    const std::string u = "user" + std::to_string(i);
    ASSERT_TRUE(adm.tryTake(u, 1)) << u;
    adm.returnIdle(u);
    EXPECT_EQ(adm.heldBy(u), 0u);
  }
  EXPECT_EQ(adm.heldBy("alice"), 2u);
  EXPECT_EQ(adm.open(), 1u);
}

// Waiting requests go in order of arrival, except that a user at their share keeps their place
// while those behind them are served; once the user is below it again, they come first.
TEST(Admission, WaitersInOrderPassingUsersAtTheirShare) {
  Admission adm({.maxConnections = 3, .maxPerUser = 1});
  adm.take("alice", false);  // alice at her share, two places free
  for (const char* u : {"alice", "bob", "alice", "carol", "dave"}) adm.enqueue(ticket(u));

  EXPECT_EQ(letIn(adm), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(adm.open(), 3u);
  EXPECT_EQ(adm.waiting(), 3u);  // alice, alice, dave

  // bob is done and his connection lies idle: dave is behind alice, who is still at her share.
  adm.returnIdle("bob");
  EXPECT_EQ(letIn(adm, 1), (std::vector<std::string>{"dave"}));

  // alice's first connection comes back: her earlier waiting request goes first.
  adm.returnIdle("alice");
  EXPECT_EQ(letIn(adm, 1), (std::vector<std::string>{"alice"}));
  EXPECT_EQ(adm.waiting(), 1u) << "her second one waits for her share again";
  EXPECT_TRUE(letIn(adm, 1).empty());
}

TEST(Admission, NoRoomLetsNobodyIn) {
  Admission adm({.maxConnections = 1, .maxPerUser = 1});
  adm.take("alice", false);
  adm.enqueue(ticket("bob"));
  EXPECT_TRUE(letIn(adm).empty());
  const std::string alice = "alice";
  adm.ended(&alice);
  EXPECT_EQ(letIn(adm), (std::vector<std::string>{"bob"}));
}

TEST(Admission, LeavingTheQueue) {
  Admission adm({.maxConnections = 1, .maxPerUser = 1});
  adm.take("x", false);
  auto a = ticket("a"), b = ticket("b"), c = ticket("c");
  adm.enqueue(a);
  adm.enqueue(b);
  adm.enqueue(b);  // already queued: keeps its place
  adm.enqueue(c);
  EXPECT_EQ(adm.waiting(), 3u);
  EXPECT_TRUE(adm.remove(*b));
  EXPECT_FALSE(adm.remove(*b)) << "only once";
  auto gone = adm.removeWhere([](const Admission::Ticket& t) { return t.user == "c"; });
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], c);
  EXPECT_FALSE(adm.remove(*c));

  adm.returnIdle("x");
  auto next = adm.popEligible(1);
  EXPECT_EQ(next, a);
  EXPECT_EQ(adm.waiting(), 0u);
  EXPECT_FALSE(adm.remove(*a)) << "let in: no longer queued";
}

TEST(Admission, LimitsBelowOneAreOne) {
  Admission adm({.maxConnections = 0, .maxPerUser = 0});
  EXPECT_EQ(adm.limits().maxConnections, 1u);
  EXPECT_EQ(adm.limits().maxPerUser, 1u);
  EXPECT_TRUE(adm.mayTake("a", 0));
}

}  // namespace
}  // namespace kap::agent
