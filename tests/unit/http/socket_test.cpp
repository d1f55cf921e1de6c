// The socket probes the connection budget relies on.
#include "common/http/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/base/fd.h"

namespace kap::http::detail {
namespace {

// Makes `fd` a loopback TCP listener; `addr` is where it listens.
void listenOnLoopback(const Fd& fd, sockaddr_in& addr) {
  // The port stays 0 so that bind lets the kernel pick a free one, and a fixed port can't clash
  // with something already running.
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 16 leaves room for the three clients that a test keeps waiting at once.
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  // Overwrites `addr` with the port the kernel chose; without this, clients would try to connect
  // to port 0.
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
}

// A failed ASSERT returns from this helper only, so the calling test carries on.
void connectTo(const Fd& client, const sockaddr_in& addr) {
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
}

TEST(QueuedOn, CountsTheConnectionsTheServerHasNotAcceptedYet) {
  sockaddr_in addr{};
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  listenOnLoopback(listener, addr);
  EXPECT_EQ(queuedOn(listener.get()), 0u);
  Fd a(::socket(AF_INET, SOCK_STREAM, 0)), b(::socket(AF_INET, SOCK_STREAM, 0)),
      c(::socket(AF_INET, SOCK_STREAM, 0));
  // The kernel completes these connects without an accept, so all three wait in the listener's
  // queue.
  for (const Fd* client : {&a, &b, &c}) connectTo(*client, addr);
  EXPECT_EQ(queuedOn(listener.get()), 3u);
  // Accepting takes one connection off the queue: 3 - 1 = 2.
  Fd taken(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(taken.get(), 0);
  EXPECT_EQ(queuedOn(listener.get()), 2u);
}

TEST(QueuedOn, SaysNothingForAConnectedSocketOrAUnixListener) {
  sockaddr_in addr{};
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  listenOnLoopback(listener, addr);
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  connectTo(client, addr);
  EXPECT_EQ(queuedOn(client.get()), 0u);

  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/kap-socket-test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/s";
  Fd unixListener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  // copy adds no terminator; the zeroed struct and the byte held back supply it.
  path.copy(ua.sun_path, sizeof ua.sun_path - 1);
  ASSERT_EQ(::bind(unixListener.get(), reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  ASSERT_EQ(::listen(unixListener.get(), 16), 0);
  Fd unixClient(::socket(AF_UNIX, SOCK_STREAM, 0));
  // Leaves one connection unaccepted, so the 0 below can't come from an empty queue.
  ASSERT_EQ(::connect(unixClient.get(), reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  EXPECT_EQ(queuedOn(unixListener.get()), 0u);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace kap::http::detail
