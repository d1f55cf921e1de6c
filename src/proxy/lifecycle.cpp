/*
 * Turns signals into bytes on pipes that a polling thread can wait on, and hands freed heap memory
 * back during quiet spells. The handlers reach their Slot or Flag through two file-level pointers,
 * so each install function sets its pointer before registering the handler.
 */
#include "proxy/lifecycle.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

namespace kap::proxy {

namespace {

Slot* stopSignals = nullptr;
Flag* hangups = nullptr;

extern "C" void onStopSignal(int sig) {
  if (stopSignals != nullptr) stopSignals->put(static_cast<unsigned char>(sig));
}

extern "C" void onHangup(int) {
  if (hangups != nullptr) hangups->raise();
}

void installHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

SelfPipe::SelfPipe() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

SelfPipe::~SelfPipe() {
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

void Slot::put(unsigned char v) const {
  // Nothing resets filled_, so a slot accepts one value in its whole life, even after take() has
  // emptied the pipe.
  if (filled_.exchange(true)) return;
  ssize_t n = write(pipe_.writeFd(), &v, 1);
  (void)n;
}

std::optional<unsigned char> Slot::take() const {
  unsigned char v = 0;
  if (read(pipe_.readFd(), &v, 1) == 1) return v;
  return std::nullopt;
}

void Flag::raise() const {
  if (raised_.exchange(true)) return;
  ssize_t n = write(pipe_.writeFd(), "!", 1);
  (void)n;
}

bool Flag::take() const {
  char buf[16];
  // Drain before lowering. In the reverse order, a raise in between could have its byte swallowed
  // here while raised_ stayed true, and later raises would write nothing to wake poll().
  while (read(pipe_.readFd(), buf, sizeof buf) > 0) {
  }
  return raised_.exchange(false);
}

Flag& installHangupFlag() {
  Flag& flag = *new Flag;
  hangups = &flag;
  installHandler(SIGHUP, onHangup);
  return flag;
}

Slot& installStopSignals() {
  Slot& slot = *new Slot;
  stopSignals = &slot;
  installHandler(SIGINT, onStopSignal);
  installHandler(SIGTERM, onStopSignal);
  return slot;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

bool QuietTrim::onQuietTick(uint64_t requestCount) {
  quietTicks_ = requestCount == seenRequests_ ? quietTicks_ + 1 : 0;
  seenRequests_ = requestCount;
  // If the count stays at 5 from construction, the second tick trims; more ticks at 5 do nothing.
  // After a move to 6, two further ticks at 6 trim again.
  if (quietTicks_ < kTicksBeforeTrim || requestCount == trimmedAt_) return false;
  malloc_trim(0);
  trimmedAt_ = requestCount;
  return true;
}

}  // namespace kap::proxy
