#include "proxy/lifecycle.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <vector>

namespace kap::proxy {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Both handlers stay installed for the rest of this test process, as they do in the service.
TEST(StopSignals, TheFirstSignalIsKeptAndLaterOnesAreDropped) {
  Slot& stops = installStopSignals();
  EXPECT_FALSE(readable(stops.readFd()));
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(readable(stops.readFd()));
  EXPECT_EQ(stops.take(), SIGTERM);
  EXPECT_FALSE(stops.take().has_value());
  EXPECT_FALSE(readable(stops.readFd()));
}

TEST(StopSignals, NamesInTheShutdownLine) {
  EXPECT_STREQ(signalName(SIGINT), "interrupt");
  EXPECT_STREQ(signalName(SIGTERM), "terminated");
  EXPECT_STREQ(signalName(SIGUSR1), "signal");
}

TEST(Hangup, RaisingsBeforeATakeCountAsOneAndTheFlagCanBeRaisedAgain) {
  Flag& hangups = installHangupFlag();
  EXPECT_FALSE(hangups.take());
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_TRUE(readable(hangups.readFd()));
  EXPECT_TRUE(hangups.take());
  EXPECT_FALSE(readable(hangups.readFd()));
  EXPECT_FALSE(hangups.take());

  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_TRUE(readable(hangups.readFd()));
  EXPECT_TRUE(hangups.take());
}

TEST(QuietTrim, TrimsAfterTwoQuietTicksAndOnlyAgainAfterNewRequests) {
  struct Tick {
    uint64_t requests;
    bool trims;
  };
  const std::vector<Tick> ticks = {
      {0, false},                          // quiet once
      {0, true},                           // quiet twice: start-up's own garbage goes
      {0, false},                          // nothing new since that trim
      {0, false}, {3, false},              // traffic
      {7, false},                          // traffic
      {7, false},                          // quiet once
      {7, true},                           // quiet twice
      {8, false}, {8, false}, {9, false},  // traffic between quiet ticks restarts the count
      {9, false}, {9, true},
  };
  QuietTrim trim(0);
  for (size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(trim.onQuietTick(ticks[i].requests), ticks[i].trims) << "tick " << i;
  }
}

}  // namespace
}  // namespace kap::proxy
