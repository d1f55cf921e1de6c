// Yardstick for the RPC benchmark: the raw round trip to the agent's Unix socket, one blocking
// connection per thread, each sending one request line and reading one reply line in a loop.
//   agent-rtt SOCKET CONNECTIONS SECONDS [REQUEST_LINE]
// Prints: requests_per_second p50_us p99_us errors
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns a connected, blocking stream socket that the caller must close, or -1 on failure. If
// connect fails, the descriptor is closed here first, so a failed attempt leaks nothing.
int connectUnix(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most size - 1 bytes are copied, so sun_path keeps its terminating
  // zero.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOCKET CONNECTIONS SECONDS [REQUEST_LINE]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  int conns = std::atoi(argv[2]);
  double seconds = std::atof(argv[3]);
  std::string line =
      argc > 4
          ? argv[4]
          : R"({"command":["malware","malicious","list"],"params":{"site_search":"/home/alice/public_html","user":"alice"}})";
  // The line feed marks the end of a request. It is added before the threads start, since they all
  // read this one string without a lock.
  line += '\n';

  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  // Each thread appends to its own element and the outer vector never grows, so no lock is needed;
  // main reads the elements after the joins.
  std::vector<std::vector<double>> lat(conns);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      int fd = connectUnix(path);
      if (fd < 0) {
        errors++;
        return;
      }
      std::string buf;
      char chunk[65536];
      // The flag is checked between round trips, so a request already sent still waits for its
      // reply. Relaxed order is enough because the flag guards no other data; the joins make the
      // latencies visible to main.
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = std::chrono::steady_clock::now();
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          errors++;
          break;
        }
        size_t nl;
        // A reply may arrive in several reads, so chunks pile up in buf until a line feed shows.
        // End of stream and a read error both count as one error and end this thread.
        while ((nl = buf.find('\n')) == std::string::npos) {
          ssize_t n = read(fd, chunk, sizeof chunk);
          if (n <= 0) {
            errors++;
            close(fd);
            return;
          }
          buf.append(chunk, n);
        }
        // Removes one reply with its line feed; bytes read beyond it stay for the next round.
        buf.erase(0, nl + 1);
        auto t1 = std::chrono::steady_clock::now();
        lat[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // With 10 samples, p = 0.99 gives 9.9, cut to index 9, the largest; p = 0.50 gives index 5. No
    // samples give 0.
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("%.1f %.1f %.1f %ld\n", all.size() / seconds, pct(0.50), pct(0.99), errors.load());
  return 0;
}
