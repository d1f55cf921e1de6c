// The worker's readiness set: each watched socket reported once per arrival, readiness that
// came before a wait kept for it, cancellation, and an event loop left with no work.
#include "common/http/readiness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace kap::http::detail {
namespace {

using boost::system::error_code;

// A connected pair of stream sockets: `ours` is watched, `peer` writes to it.
struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  void send() const { EXPECT_EQ(::write(peer, "x", 1), 1); }
  void drain() const {
    char b[64];
    while (::read(ours, b, sizeof b) > 0) {
    }
  }
};

// Runs the loop until it has nothing left to do; false when it still had work after 2 s (a wait
// nobody will ever complete).
bool runToEnd(asio::io_context& ioc) {
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
  return ioc.stopped();
}

// A worker's event loop and its set.
class ReadinessSetTest : public ::testing::Test {
 protected:
  asio::io_context ioc{1};
  ReadinessSet set{ioc};
};

TEST_F(ReadinessSetTest, AWaitEndsWhenBytesArriveAndReadinessBeforeAWaitIsKeptForIt) {
  Pair before, during, later;
  // Bytes already there when the socket joins count at once.
  before.send();
  for (const Pair* p : {&before, &during, &later}) ASSERT_TRUE(set.watch(p->ours));
  std::vector<int> woke;
  auto record = [&woke](int fd) {
    return [&woke, fd](const error_code& ec) {
      EXPECT_FALSE(ec);
      woke.push_back(fd);
    };
  };
  set.wait(before.ours, record(before.ours));
  set.wait(during.ours, record(during.ours));
  asio::post(ioc, [&] { during.send(); });
  ASSERT_TRUE(runToEnd(ioc));
  EXPECT_EQ(woke, (std::vector<int>{before.ours, during.ours}));

  // Bytes that arrive while nobody waits are not lost: the next wait ends at once.
  later.send();
  ioc.restart();
  ioc.poll();  // the set is not armed: nothing reports them yet
  set.wait(later.ours, record(later.ours));
  ASSERT_TRUE(runToEnd(ioc));
  EXPECT_EQ(woke.back(), later.ours);

  // Once its bytes are taken, a socket is quiet until more come.
  later.drain();
  bool again = false;
  set.wait(later.ours, [&again](const error_code& ec) { again = !ec; });
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(again);
  later.send();
  ASSERT_TRUE(runToEnd(ioc));
  EXPECT_TRUE(again);
}

TEST_F(ReadinessSetTest, TheEndOfTheStreamEndsAWait) {
  Pair p;
  ASSERT_TRUE(set.watch(p.ours));
  bool woke = false;
  set.wait(p.ours, [&woke](const error_code& ec) { woke = !ec; });
  ::close(p.peer);
  p.peer = -1;
  ASSERT_TRUE(runToEnd(ioc));
  EXPECT_TRUE(woke);
}

TEST_F(ReadinessSetTest, CancelEndsTheWaitAndLeavesTheLoopNoWork) {
  Pair a, b;
  ASSERT_TRUE(set.watch(a.ours));
  ASSERT_TRUE(set.watch(b.ours));
  std::vector<error_code> ends;
  set.wait(a.ours, [&ends](const error_code& ec) { ends.push_back(ec); });
  set.wait(b.ours, [&ends](const error_code& ec) { ends.push_back(ec); });
  set.cancel(a.ours);
  set.cancel(b.ours);
  set.cancel(b.ours);  // nothing pending any more: no second completion
  // The loop ends by itself: the set's own wait went with the last waiter.
  ASSERT_TRUE(runToEnd(ioc));
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& ec : ends) EXPECT_EQ(ec, asio::error::operation_aborted);

  // A wait that begins after the last one was cancelled, before the cancelled arming has run,
  // is still reported.
  bool woke = false;
  set.wait(a.ours, [](const error_code&) {});
  set.cancel(a.ours);
  set.wait(b.ours, [&woke](const error_code& ec) { woke = !ec; });
  b.send();
  ASSERT_TRUE(runToEnd(ioc));
  EXPECT_TRUE(woke);
}

// A waiter woken, waiting again, and woken again in the same turn of the loop (its caller's next
// request came while it answered), then done: the set must not stay armed for nobody.
TEST_F(ReadinessSetTest, AWaiterServedTwiceInOneWakeUpLeavesTheLoopNoWork) {
  Pair p;
  ASSERT_TRUE(set.watch(p.ours));
  int wakes = 0;
  std::function<void(const error_code&)> serve = [&](const error_code& ec) {
    EXPECT_FALSE(ec);
    ++wakes;
    p.drain();
    if (wakes > 1) return;  // the connection is done
    set.wait(p.ours, serve);
    p.send();  // the next request, there before the set is looked at again
  };
  set.wait(p.ours, serve);
  p.send();
  ASSERT_TRUE(runToEnd(ioc));
  EXPECT_EQ(wakes, 2);
}

// Many sockets ready at once, more than one batch of events: each wait ends once, in coroutines
// as the sessions wait, and every waiter that waits again is served by the same set.
TEST_F(ReadinessSetTest, ManyWaitersInCoroutinesEachWakeOncePerArrival) {
  constexpr int kPairs = 300;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_TRUE(set.watch(pairs.back()->ours));
  }
  int wakes = 0;
  for (auto& p : pairs) {
    asio::co_spawn(
        ioc,
        [&s = set, &wakes, fd = p->ours, &pr = *p]() -> asio::awaitable<void> {
          for (int round = 0; round < 2; ++round) {
            auto [ec] = co_await s.wait(fd);
            EXPECT_FALSE(ec);
            ++wakes;
            pr.drain();
          }
        },
        asio::detached);
  }
  ioc.poll();  // every coroutine now waits
  for (auto& p : pairs) p->send();
  ioc.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(wakes, kPairs);
  for (auto& p : pairs) p->send();
  ASSERT_TRUE(runToEnd(ioc));
  EXPECT_EQ(wakes, 2 * kPairs);
}

TEST_F(ReadinessSetTest, DestroyHandlersReleasesWhatThePendingWaitsHold) {
  Pair p;
  ASSERT_TRUE(set.watch(p.ours));
  auto held = std::make_shared<int>(1);
  set.wait(p.ours, [held](const error_code&) { ADD_FAILURE() << "a destroyed wait ran"; });
  EXPECT_EQ(held.use_count(), 2);
  set.destroyHandlers();
  EXPECT_EQ(held.use_count(), 1);
  p.send();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace kap::http::detail
