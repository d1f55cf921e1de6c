// A descriptor owned by one scope and closed on every path out of it.
//
//   Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (fd.get() < 0) return fail(...);   // nothing to close
//   ::read(fd.get(), buf, sizeof buf);    // closed when fd goes out of scope
#pragma once

#include <unistd.h>

namespace kap {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace kap
