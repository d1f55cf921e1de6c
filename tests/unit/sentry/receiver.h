// A tiny HTTP receiver on 127.0.0.1, plain or over TLS, that records what a Sentry client posts
// and answers with a chosen status and headers or with raw bytes; it can also hold its answers
// back to play a stalled server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_head.h"

namespace kap::testing {

class Receiver {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string serverName;  // the TLS server name the client asked for, "" when none
  };

  // Plain HTTP, or TLS with the given server context.
  explicit Receiver(SSL_CTX* tls = nullptr) : tls_(tls) {
    // A client that hangs up during an answer must not end the test run.
    signal(SIGPIPE, SIG_IGN);
    if (tls_ != nullptr) SSL_CTX_up_ref(tls_);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    release();
    thread_.join();
    close(fd_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  int port() const { return port_; }
  std::string dsn(const std::string& key = "pub", const std::string& project = "42",
                  const std::string& host = "127.0.0.1") const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://" + key + "@" + host + ":" +
           std::to_string(port_) + "/" + project;
  }

  // The answer for the following requests.
  void answer(int status, std::vector<std::string> headers = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    headers_ = std::move(headers);
    raw_.reset();
  }
  // Answers the following requests with exactly these bytes; "" hangs up without an answer.
  void answerRaw(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    raw_ = std::move(bytes);
  }
  // Holds every answer back until `release`.
  void stall() {
    std::lock_guard<std::mutex> lock(mu_);
    stalled_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Waits until at least n requests have arrived.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, c);
      }
      handle(c, ssl);
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      close(c);
    }
  }

  // Waits until the socket is ready, looking at stop_ every 20 ms; false when stopping.
  bool ready(int c, short events) {
    while (!stop_) {
      pollfd p{c, events, 0};
      int n = poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // After a TLS call returned r <= 0: waits as asked and says whether to call again.
  bool retryTls(int c, SSL* ssl, int r) {
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ) return ready(c, POLLIN);
    if (err == SSL_ERROR_WANT_WRITE) return ready(c, POLLOUT);
    return false;
  }
  bool accept(int c, SSL* ssl) {
    for (;;) {
      int r = SSL_accept(ssl);
      if (r == 1) return true;
      if (!retryTls(c, ssl, r)) return false;
    }
  }
  // Some bytes, or 0 at the end of the stream or on an error.
  size_t readSome(int c, SSL* ssl, char* buf, size_t size) {
    for (;;) {
      if (ssl != nullptr) {
        int r = SSL_read(ssl, buf, static_cast<int>(size));
        if (r > 0) return static_cast<size_t>(r);
        if (!retryTls(c, ssl, r)) return 0;
        continue;
      }
      ssize_t r = recv(c, buf, size, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0 || (errno != EAGAIN && errno != EINTR) || !ready(c, POLLIN)) return 0;
    }
  }
  bool writeAll(int c, SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
        } else if (!retryTls(c, ssl, r)) {
          return false;
        }
        continue;
      }
      ssize_t r = send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
      } else if ((errno != EAGAIN && errno != EINTR) || !ready(c, POLLOUT)) {
        return false;
      }
    }
    return true;
  }

  void handle(int c, SSL* ssl) {
    std::string serverName;
    if (ssl != nullptr) {
      if (!accept(c, ssl)) return;
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      if (name != nullptr) serverName = name;
    }
    std::string data;
    char buf[65536];
    size_t headerEnd = std::string::npos;
    size_t need = 0;
    for (;;) {
      size_t n = readSome(c, ssl, buf, sizeof buf);
      if (n == 0) return;
      data.append(buf, n);
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd == std::string::npos) continue;
        need = headerEnd + 4 + contentLength(data.substr(0, headerEnd));
      }
      if (data.size() >= need) break;
    }
    Request r = parse(data, headerEnd);
    r.serverName = serverName;
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !stalled_ || stop_; });
    if (stop_) return;
    std::string resp;
    if (raw_) {
      resp = *raw_;
    } else {
      resp = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\n";
      for (const auto& h : headers_) resp += h + "\r\n";
      resp += "Connection: close\r\n\r\n{}";
    }
    lock.unlock();
    writeAll(c, ssl, resp);
  }

  static std::string lowerText(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  static size_t contentLength(const std::string& head) {
    std::string low = lowerText(head);
    size_t p = low.find("\r\ncontent-length:");
    if (p == std::string::npos) return 0;
    return std::stoul(low.substr(p + 17));
  }
  static Request parse(const std::string& data, size_t headerEnd) {
    Request r;
    HttpHead head = parseHttpHead(std::string_view(data).substr(0, headerEnd));
    const std::string& first = head.startLine;
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (auto& [name, value] : head.fields) r.headers[lowerText(name)] = std::move(value);
    r.body = data.substr(headerEnd + 4);
    return r;
  }

  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  std::vector<std::string> headers_;
  std::optional<std::string> raw_;
  bool stalled_ = false;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace kap::testing
