/*
 * Tests how a listening socket handed over at descriptor 3 is recognised, named and turned into an
 * http::Listener. The first tests only vary the LISTEN_* variables. The Fd3Test cases put a real
 * descriptor at number 3, call getSocketActivationListener, and check the listener or the error
 * that comes back. In both outcomes descriptor 3 must end up closed, and that also lets the
 * looping tests place a new one each round. The fixture changes a process-wide descriptor number,
 * so these cases cannot run in parallel threads of one process.
 */
#include "proxy/systemd/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "test_env.h"

namespace kap::proxy {
namespace {

using kap::testing::ScopedEnv;

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails when the
// number is not open.
bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string ownPid() { return std::to_string(::getpid()); }

// nullopt leaves a variable unset, which is a separate case from an empty one.
struct ActivationCase {
  const char* label;
  std::optional<std::string> pid;  // "$" stands for our own ID
  std::optional<std::string> fds;
  bool want;
};

// Signs, leading zeros and blanks are the point here: a number parser could read "01" or "+1" as
// 1, yet both must be refused.
TEST(IsSocketActivated, ComparesBothVariablesAsExactText) {
  const std::string self = ownPid();
  // The parent's ID is a well-formed number that cannot equal our own.
  const std::string other = std::to_string(::getppid());
  const ActivationCase cases[] = {
      {"own pid, one socket", self, "1", true},
      {"other process", other, "1", false},
      {"pid with plus sign", "+" + self, "1", false},
      {"pid with leading zero", "0" + self, "1", false},
      {"pid with leading blank", " " + self, "1", false},
      {"pid with trailing blank", self + " ", "1", false},
      {"pid with trailing newline", self + "\n", "1", false},
      {"empty pid", "", "1", false},
      {"no pid", std::nullopt, "1", false},
      {"two sockets", self, "2", false},
      {"no sockets", self, "0", false},
      {"one socket with leading zero", self, "01", false},
      {"one socket with plus sign", self, "+1", false},
      {"one socket with blank", self, " 1", false},
      {"one socket with trailing blank", self, "1 ", false},
      {"empty count", self, "", false},
      {"no count", self, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LISTEN_PID", c.pid);
    env.set("LISTEN_FDS", c.fds);
    EXPECT_EQ(isSocketActivated(), c.want) << c.label;
  }
}

// An empty variable counts as unset and gives "unknown", but an empty first name is kept: ":other"
// gives "".
TEST(ActivationSocketName, FirstNameOrUnknown) {
  const struct {
    std::optional<std::string> names;
    std::string want;
  } cases[] = {
      {std::nullopt, "unknown"}, {"", "unknown"},        {"web", "web"},
      {"web:other", "web"},      {"web:other:x", "web"}, {":other", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("LISTEN_FDNAMES", c.names);
    EXPECT_EQ(activationSocketName(), c.want) << c.names.value_or("<unset>");
  }
}

// Puts a descriptor at number 3 for one test, keeping whatever the process had there.
class Fd3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy gets the lowest free number from 10 up, well clear of 3. A -1 records that nothing
    // was open there, so TearDown has nothing to put back.
    saved_ = fdOpen(3) ? ::fcntl(3, F_DUPFD_CLOEXEC, 10) : -1;
    ::close(3);
    // The process ID keeps test processes running at the same time out of each other's directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("kap-systemd-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::close(3);
    // Number 3 is given back to its earlier owner, and the spare copy is closed.
    if (saved_ >= 0) {
      ::dup2(saved_, 3);
      ::close(saved_);
    }
    std::filesystem::remove_all(dir_);
  }
  // Moves `fd` to number 3.
  static void placeAt3(int fd) {
    // The helpers that open descriptors return -1 on failure, and that is reported here. On
    // success this function takes over `fd`.
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // SetUp has freed number 3, so a new descriptor may well land there by itself. Going on would
    // then close the very descriptor being placed.
    if (fd == 3) return;
    ASSERT_EQ(::dup2(fd, 3), 3);
    ::close(fd);
  }

  int saved_ = -1;
  std::filesystem::path dir_;
};

// Port 0 lets the kernel choose a free port, which is read back into `port`. On failure the result
// is -1 and `port` is left as it was.
int tcpListener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // snprintf always ends the path with a zero byte and cuts one that is too long. Callers can pass
  // the full structure size because a path name ends at that zero.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  return sa;
}

// The caller owns the result; the socket file stays until TearDown removes the directory.
int unixListener(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa = unixAddr(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client connection made through the address reaches the listener's own descriptor, which
// shows the listener wraps the passed socket and not some other one.
void expectAccepts(const http::Listener& l, const sockaddr* addr, socklen_t len, int family) {
  int client = ::socket(family, SOCK_STREAM, 0);
  // The listener's backlog completes the connection, so one thread can connect first and accept
  // afterwards.
  ASSERT_EQ(::connect(client, addr, len), 0) << std::strerror(errno);
  // SOCK_NONBLOCK applies to the accepted connection, not to this call.
  int conn = ::accept4(l.fd(), nullptr, nullptr, SOCK_NONBLOCK);
  EXPECT_GE(conn, 0) << std::strerror(errno);
  if (conn >= 0) ::close(conn);
  ::close(client);
}

TEST_F(Fd3Test, AdoptsPassedTcpSocketAndClosesDescriptor3) {
  ScopedEnv env;
  env.set("LISTEN_FDNAMES", "web");
  uint16_t port = 0;
  placeAt3(tcpListener(port));
  auto l = getSocketActivationListener();
  ASSERT_TRUE(l.has_value()) << l.error().text();
  EXPECT_FALSE(fdOpen(3)) << "descriptor 3 must be closed once the listener holds a duplicate";
  EXPECT_NE(l->fd(), 3);
  EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC) << "the listener must not leak into children";
  // The kernel picked the port, so a match shows that the address was read from the passed socket.
  EXPECT_EQ(l->address(), "127.0.0.1:" + std::to_string(port));

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  expectAccepts(*l, reinterpret_cast<sockaddr*>(&sa), sizeof sa, AF_INET);
  // The variables stay for whoever looks after us.
  EXPECT_STREQ(std::getenv("LISTEN_FDNAMES"), "web");
}

TEST_F(Fd3Test, AdoptsPassedUnixSocket) {
  const std::string path = (dir_ / "http.sock").string();
  placeAt3(unixListener(path));
  auto l = getSocketActivationListener();
  ASSERT_TRUE(l.has_value()) << l.error().text();
  EXPECT_FALSE(fdOpen(3));
  // A Unix listener's address is the bare path, with no scheme or port.
  EXPECT_EQ(l->address(), path);
  sockaddr_un sa = unixAddr(path);
  expectAccepts(*l, reinterpret_cast<sockaddr*>(&sa), sizeof sa, AF_UNIX);
}

struct RefusedCase {
  const char* label;
  std::optional<std::string> names;
  std::string wantPrefix;
};

// Shows that the name in the error follows the rule of activationSocketName: "unknown" when unset,
// otherwise the part before the first colon.
const RefusedCase kRefusedNames[] = {
    {"unnamed", std::nullopt, "failed to create file listener from fd 3 (unknown): "},
    {"first of two names", "web:other", "failed to create file listener from fd 3 (web): "},
    // A name cannot break the log line its error ends up in.
    {"name with line break", "we\nb", "failed to create file listener from fd 3 (we\\nb): "},
};

// Splits the error text in two: the fixed prefix, then a reason that must equal the text of the
// wrapped error. Descriptor 3 has to be closed after a refusal too.
void expectRefused(const Result<http::Listener>& l, const std::string& wantPrefix) {
  ASSERT_FALSE(l.has_value());
  const std::string& text = l.error().text();
  // Searching backwards from position 0 can match only at the start, so this is a "starts with"
  // check.
  ASSERT_EQ(text.rfind(wantPrefix, 0), 0u) << text;
  EXPECT_GT(text.size(), wantPrefix.size()) << "the system's reason must follow";
  // The reason stays reachable as its own error.
  Error inner = l.error().unwrap();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner.text(), text.substr(wantPrefix.size()));
  EXPECT_FALSE(fdOpen(3));
}

TEST_F(Fd3Test, RefusesRegularFileUnderItsName) {
  for (const auto& c : kRefusedNames) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    env.set("LISTEN_FDNAMES", c.names);
    // Opened anew each round, because the refused call has closed number 3. The first round
    // creates the file and the later ones reuse it.
    placeAt3(::open((dir_ / "plain.txt").c_str(), O_RDWR | O_CREAT, 0600));
    expectRefused(getSocketActivationListener(), c.wantPrefix);
  }
}

// These are real sockets, so being a socket is not enough to be adopted. No name is set here,
// hence "unknown" in the prefix.
TEST_F(Fd3Test, RefusesSocketsThatCannotAccept) {
  const struct {
    const char* label;
    int family, type;
  } cases[] = {
      {"stream socket that is not listening", AF_INET, SOCK_STREAM},
      {"datagram socket", AF_INET, SOCK_DGRAM},
      {"unix datagram socket", AF_UNIX, SOCK_DGRAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    placeAt3(::socket(c.family, c.type, 0));
    expectRefused(getSocketActivationListener(),
                  "failed to create file listener from fd 3 (unknown): ");
  }
}

TEST_F(Fd3Test, RefusesMissingDescriptor) {
  // SetUp has already closed number 3; this confirms the starting point before the call.
  ASSERT_FALSE(fdOpen(3));
  auto l = getSocketActivationListener();
  expectRefused(l, "failed to create file listener from fd 3 (unknown): ");
  // The "dup" prefix shows that the failure comes from duplicating the descriptor, before any
  // check of what kind it is.
  EXPECT_EQ(l.error().unwrap().text(), "dup: bad file descriptor");
}

}  // namespace
}  // namespace kap::proxy
