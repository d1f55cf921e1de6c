// Listening sockets for the server: made from "host:port", or adopted from a descriptor the
// service inherited.
//
//   Result<Listener> l = listenTCP("127.0.0.1:11234");  // or "[::1]:80", ":8080" for every address
//   Result<Listener> a = adoptListener(3);             // must already be a listening stream socket
//   l->address();                                      // "127.0.0.1:11234"
#pragma once

#include <string>
#include <utility>

#include "common/base/errors.h"

namespace kap::http {

// A listening stream socket (TCP or Unix) owned by value.
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // "127.0.0.1:11234", "[::1]:80" or the Unix socket path.
  std::string address() const;

 private:
  int fd_ = -1;
};

// Listens on "host:port" (IPv6 hosts in brackets). Errors read like
// "listen tcp 127.0.0.1:11234: bind: address already in use".
Result<Listener> listenTCP(const std::string& address);
// Takes an inherited descriptor that must be a listening stream socket.
Result<Listener> adoptListener(int fd);

}  // namespace kap::http
