// A scripted agent on a Unix socket for the bridge tests: one thread per connection, blocking
// I/O, every request line recorded, and a script that decides each answer.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kap::agent::testing {

struct Action {
  std::string send;     // bytes to write (a reply usually ends with '\n')
  int delayMs = 0;      // wait before writing
  bool close = false;   // close the connection after writing `send`
  bool silent = false;  // never answer; hold the connection until the peer or the test ends it
};

class TestAgent {
 public:
  // (request line without its line feed, connection number from 0) -> what to do
  using Script = std::function<Action(const std::string& line, int conn)>;

  TestAgent(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 128) != 0) {
      throw std::runtime_error("test agent cannot listen on " + path_);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestAgent() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
    ::close(listenFd_);
    ::close(stopFd_);
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int accepts() const { return accepts_.load(); }
  // Connections whose peer (the client under test) closed its end.
  int closedByPeer() const { return closedByPeer_.load(); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  // Waits for `fd` to be readable; false when the test agent is stopping or the wait timed out.
  bool waitReadable(int fd, int timeoutMs = -1) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n <= 0 || (p[1].revents & POLLIN)) return false;
    return true;
  }

  void acceptLoop() {
    for (;;) {
      if (!waitReadable(listenFd_)) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int index = accepts_.fetch_add(1);
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  void serve(int fd, int index) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        if (!waitReadable(fd)) return finish(fd, false);
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return finish(fd, true);
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      {
        std::lock_guard lk(mu_);
        lines_.push_back(line);
      }
      Action a = script_(line, index);
      if (a.delayMs > 0 && !sleepUnlessStopped(a.delayMs)) return finish(fd, false);
      if (a.silent) {
        // Hold until the peer closes or the test ends.
        while (waitReadable(fd)) {
          ssize_t n = ::read(fd, chunk, sizeof chunk);
          if (n <= 0) return finish(fd, true);
        }
        return finish(fd, false);
      }
      size_t off = 0;
      while (off < a.send.size()) {
        ssize_t n = ::send(fd, a.send.data() + off, a.send.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return finish(fd, false);
        off += static_cast<size_t>(n);
      }
      if (a.close) return finish(fd, false);
    }
  }

  bool sleepUnlessStopped(int ms) {
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  void finish(int fd, bool peerClosed) {
    if (peerClosed) closedByPeer_++;
    ::close(fd);
  }

  std::string path_;
  Script script_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> lines_;
  std::atomic<int> accepts_{0};
  std::atomic<int> closedByPeer_{0};
};

// Polls `pred` for up to five seconds; for waiting on another thread, not for measuring time.
inline bool eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace kap::agent::testing
