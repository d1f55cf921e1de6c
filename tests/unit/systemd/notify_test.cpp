/*
 * Runs NotifyReady against different values of NOTIFY_SOCKET and checks both what it returns and
 * what it logs. With no socket named it must succeed with a debug line, with a bound datagram
 * socket it must deliver one message and log success, and with an unreachable address it must
 * return an error with an exact text. Receiver plays the service manager's end and has to be bound
 * before NotifyReady runs. Each round sets the variable through its own ScopedEnv, while the
 * captured log spans the whole test.
 */
#include "proxy/systemd/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "common/logger/logger.h"
#include "test_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace kap::systemd {
namespace {

using kap::testing::ScopedEnv;

// Routes the process logger into a file at debug level for one test.
class NotifyTest : public ::testing::Test {
 protected:
  // Number of lines at `level` that hold `message`.
  int countLines(std::string_view level, std::string_view message) const {
    return log_.countLines(level, message);
  }

  kap::testing::TempDir dir_;
  // Lines add up over all rounds of a test, which is why the tests below expect 2 after a loop of
  // two.
  kap::testing::LogFileCapture log_{logger::Level::Debug, true, 100, 100};
};

constexpr std::string_view kNotSent = "Systemd notification not sent (NOTIFY_SOCKET not set)";
constexpr std::string_view kNotified = "Notified systemd that service is ready";

TEST_F(NotifyTest, WithoutNotifySocketOnlyLogsAtDebug) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env;
    env.set("NOTIFY_SOCKET", value);
    EXPECT_FALSE(NotifyReady()) << "a missing notification socket is not an error";
  }
  EXPECT_EQ(countLines("DEBUG", kNotSent), 2);
  EXPECT_EQ(countLines("INFO", kNotified), 0);
}

// A datagram socket owned by the test, bound to a path or an abstract name ("@...").
class Receiver {
 public:
  // `address` must be non-empty and fit in sun_path, as it is copied whole.
  explicit Receiver(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    // In an abstract name every counted byte is part of the name, so the length must stop at its
    // last character. "@ab" gives the offset plus 3, with the "@" turned into a zero byte; the
    // path "/ab" gives the offset plus 4, counting the closing zero left by `sa{}`.
    socklen_t len = offsetof(sockaddr_un, sun_path) + address_.size();
    if (address_[0] == '@')
      sa.sun_path[0] = '\0';
    else
      ++len;
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  // Closing leaves a path's socket file on disk; ReportsUnreachableSocket uses that to get a stale
  // one.
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Every datagram waiting now, without blocking.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      // An empty queue ends the loop with -1. A datagram of zero bytes returns 0 and is kept as
      // "", so it would still be counted.
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

// Abstract names have no file in a private directory, so the process ID and a random number keep
// parallel runs apart.
std::string uniqueAbstractName() {
  std::random_device rd;
  return "@kap-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

TEST_F(NotifyTest, SendsExactlyOneReadyDatagram) {
  const std::string addresses[] = {dir_ / "notify.sock", uniqueAbstractName()};
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    Receiver rx(address);
    ASSERT_TRUE(rx.bound()) << std::strerror(errno);
    ScopedEnv env;
    env.set("NOTIFY_SOCKET", address);
    Error err = NotifyReady();
    EXPECT_FALSE(err) << err.text();
    // A local datagram is queued by the time the send returns, so no wait is needed. Comparing the
    // whole list catches a missing or a second message as well as wrong text.
    EXPECT_EQ(rx.drain(), std::vector<std::string>{"READY=1"});
  }
  EXPECT_EQ(countLines("INFO", kNotified), 2);
  EXPECT_EQ(countLines("DEBUG", kNotSent), 0);
}

TEST_F(NotifyTest, ReportsUnreachableSocket) {
  // A socket file whose owner has gone: connect is refused.
  const std::string stale = dir_ / "stale.sock";
  {
    Receiver gone(stale);
    ASSERT_TRUE(gone.bound());
  }
  // With the leading slash this makes 201 bytes, more than sun_path holds, so the expected error
  // has no "connect" step.
  const std::string tooLong(200, 'x');
  // Nothing ever binds this name. Without a file to miss, the kernel answers "connection refused"
  // where a missing path gives "no such file or directory".
  const std::string nobody = uniqueAbstractName();
  const struct {
    std::string address;
    std::string want;
  } cases[] = {
      {dir_ / "missing.sock",
       "dial unixgram " + dir_ / "missing.sock" + ": connect: no such file or directory"},
      {stale, "dial unixgram " + stale + ": connect: connection refused"},
      {nobody, "dial unixgram " + nobody + ": connect: connection refused"},
      {"/" + tooLong, "dial unixgram /" + tooLong + ": invalid argument"},
      // The address reaches the log through the error: it cannot split the line.
      {"/nonexistent/a\nb", "dial unixgram /nonexistent/a\\nb: connect: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ScopedEnv env;
    env.set("NOTIFY_SOCKET", c.address);
    Error err = NotifyReady();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
  }
  EXPECT_EQ(countLines("INFO", kNotified), 0) << "no success line after a failure";
}

}  // namespace
}  // namespace kap::systemd
