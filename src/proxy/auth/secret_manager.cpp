/*
 * Keeps the signing secrets in memory in step with two files. NewSecretManager prepares the
 * directory, tries a first load and starts one thread running watch, which sleeps in poll until a
 * stop signal, a directory event or a timer arrives. Directory events lead to reload through a
 * debounce timer, and the periodic tick calls it directly when a modification time differs. reload
 * swaps in a whole new pair, so readers of GetSecrets never meet a half-updated one, and a failed
 * reload leaves the previous pair published. reloadMutex serialises the watch thread with callers
 * of ReloadNow.
 */
#include "proxy/auth/secret_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/base/files.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/logger/logger.h"
#include "proxy/auth/file_watcher.h"
#include "proxy/auth/policy.h"

namespace kap::auth {
namespace {

using logger::Log;

const Error ErrCurrentSecretEmpty = newError("current secret is empty");

// The lexical directory of `path`: everything before the last slash, cleaned.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that a file in the root works: "/secret" gives "/" and not an empty
  // string, which cleanPath would turn into ".".
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

std::optional<std::chrono::system_clock::time_point> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

void armTimer(int fd, std::chrono::milliseconds first, std::chrono::milliseconds every) {
  auto toTimespec = [](std::chrono::milliseconds ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms.count() / 1000);
    ts.tv_nsec = static_cast<long>((ms.count() % 1000) * 1000000);
    return ts;
  };
  itimerspec its{};
  its.it_value = toTimespec(first);
  // A zero it_value would disarm the timer, so a zero delay becomes one nanosecond.
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  its.it_interval = toTimespec(every);
  timerfd_settime(fd, 0, &its, nullptr);
}

// Reading clears the expiry count; left unread, the descriptor would stay readable and poll would
// return at once, over and over.
void drain(int fd) {
  uint64_t v = 0;
  while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

}  // namespace

// watchDir is built from the member currentPath, which must therefore stay declared before it.
// Only that directory is watched, so an old secret kept elsewhere is followed by the poll alone.
SecretManager::SecretManager(std::string cur, std::string old, SecretManagerTimings t)
    : currentPath(std::move(cur)),
      oldPath(std::move(old)),
      watchDir(dirOf(currentPath)),
      startTime(std::chrono::steady_clock::now()),
      timings_(t) {}

// The thread works on a raw pointer to this object and polls stopFd_, so it has to be joined
// before the descriptor is closed and the members go.
SecretManager::~SecretManager() {
  Stop();
  if (stopFd_ >= 0) ::close(stopFd_);
}

Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string currentPath,
                                                        std::string oldPath) {
  return NewSecretManager(std::move(currentPath), std::move(oldPath), SecretManagerTimings{});
}

Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string currentPath,
                                                        std::string oldPath,
                                                        SecretManagerTimings timings) {
  std::shared_ptr<SecretManager> sm(
      new SecretManager(std::move(currentPath), std::move(oldPath), timings));

  if (Error e = makeDirectories(sm->watchDir, 0700, ErrnoStyle::System)) {
    return fail(wrap(fmt::format("failed to create directory for secrets: {}", e.text()), e));
  }

  // Runs before the thread exists. After a failure GetSecrets returns nullptr until a later reload
  // succeeds.
  if (Error e = sm->reload()) {
    Log().warnf("Failed initial secret load: {}, it might not exist yet", logSafe(e.text()));
  }

  if (auto w = FileWatcher::create(); !w) {
    Log().warnf("Failed to create file watcher, will rely on polling: {}", w.error().text());
  } else {
    sm->watcher = std::move(*w);
    if (Error e = sm->watcher->add(sm->watchDir)) {
      Log().warnf("Failed to watch secret directory {}: {}", logSafe(sm->watchDir),
                  logSafe(e.text()));
    } else {
      Log().debugf("Watching directory {} for secret file changes", logSafe(sm->watchDir));
    }
  }

  sm->stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without an eventfd Stop could not wake the thread; fall back to no watch thread at all
  // rather than one that cannot be stopped.
  if (sm->stopFd_ < 0) {
    Log().errorf("Failed to create the stop signal, secrets will not be reloaded: {}",
                 errnoText(errno, ErrnoStyle::System));
  } else {
    // Captures a raw pointer because a shared_ptr held by the thread would keep the object alive,
    // and the destructor, which stops the thread, would not run.
    sm->thread_ = std::thread([raw = sm.get()] { raw->watch(); });
  }

  Log().info("SecretManager initialized with runtime reload capability");
  return sm;
}

std::shared_ptr<const Secrets> SecretManager::GetSecrets() const {
  return secretsAtomic.load(std::memory_order_acquire);
}

void SecretManager::Stop() {
  // A second caller arriving during the first call waits here until the join is done.
  std::call_once(stopOnce_, [this] {
    if (stopFd_ >= 0) {
      uint64_t one = 1;
      while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
    if (thread_.joinable()) thread_.join();
  });
}

Error SecretManager::ReloadNow() { return reload(); }

Result<std::string> SecretManager::readSecret(const std::string& path) {
  Log().infof("Reading secret from {}", logSafe(path));
  auto data = readWholeFile(path);
  if (!data) {
    Log().infof("Error reading secret from {}: {}", logSafe(path), logSafe(data.error().text()));
    return fail(data.error());
  }
  Log().infof("Successfully read {} bytes from {}", data->size(), logSafe(path));
  return std::string(trimSpace(*data));
}

// The old secret is optional: if it cannot be read, the pair is published with Old empty. An
// unreadable or blank current secret ends the call before the store.
Error SecretManager::reload() {
  std::lock_guard lock(reloadMutex);
  Log().info("Reloading JWT secrets...");

  auto current = readSecret(currentPath);
  if (!current) {
    return wrap(fmt::format("failed to read current secret from {}: {}", currentPath,
                            current.error().text()),
                current.error());
  }
  Log().infof("Read current secret: {} bytes", current->size());

  std::string old;
  if (auto o = readSecret(oldPath); !o) {
    Log().warnf("Failed to read old secret from {}, using current secret only: {}",
                logSafe(oldPath), logSafe(o.error().text()));
  } else {
    old = std::move(*o);
  }

  // Returning here also leaves lastModTime untouched, so the poll still sees the file as changed
  // and tries again at the next tick.
  if (current->empty()) return ErrCurrentSecretEmpty;

  secretsAtomic.store(std::make_shared<const Secrets>(Secrets{std::move(*current), std::move(old)}),
                      std::memory_order_release);

  for (const std::string* p : {&currentPath, &oldPath}) {
    if (auto t = modTime(*p)) lastModTime[*p] = *t;
  }
  Log().info("JWT secrets reloaded successfully");
  return {};
}

bool SecretManager::isRelevantFile(const std::string& path) const {
  return path == currentPath || path == oldPath;
}

// Compares with != rather than >, so a file replaced by one with an older time is noticed. A file
// with no recorded time counts as changed, which picks up one created after a failed first load. A
// missing file is skipped, so a deletion is not reported here.
bool SecretManager::checkModificationTimes() {
  std::lock_guard lock(reloadMutex);
  for (const std::string* p : {&currentPath, &oldPath}) {
    auto t = modTime(*p);
    if (!t) continue;
    auto it = lastModTime.find(*p);
    if (it == lastModTime.end() || it->second != *t) return true;
  }
  return false;
}

void SecretManager::watch() {
  int tickFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  int debounceFd = -1;  // created at the first relevant change
  if (tickFd >= 0) {
    armTimer(tickFd, timings_.pollInterval, timings_.pollInterval);
  } else {
    // Survived: changes are still picked up through the directory watch, where there is one.
    Log().errorf("Failed to create the poll timer, secret files are not checked every {}: {}",
                 durationText(timings_.pollInterval), errnoText(errno, ErrnoStyle::System));
  }
  // The one-slot reload request: any number of debounce firings in one wake-up give one reload.
  bool reloadRequested = false;

  auto reloadLogged = [this] {
    if (Error e = reload()) Log().errorf("Failed to reload secrets: {}", logSafe(e.text()));
  };

  while (true) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {stopFd_, POLLIN, 0};
    const nfds_t watchIdx = n;
    // poll ignores negative descriptors, so a missing watcher or timer keeps its slot and the
    // indexes stay fixed.
    fds[n++] = {watcher ? watcher->fd() : -1, POLLIN, 0};
    const nfds_t tickIdx = n;
    fds[n++] = {tickFd, POLLIN, 0};
    const nfds_t debounceIdx = n;
    fds[n++] = {debounceFd, POLLIN, 0};

    int rc = ::poll(fds, n, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      Log().errorf("File watcher error: {}", errnoText(errno, ErrnoStyle::System));
      break;
    }
    // Checked first, so a stop discards a reload that is still waiting for its debounce.
    if (fds[0].revents) break;

    if (fds[debounceIdx].revents & POLLIN) {
      drain(debounceFd);
      reloadRequested = true;
    }

    if (fds[tickIdx].revents & POLLIN) {
      drain(tickFd);
      // The check gives up reloadMutex on return, before reload takes it again.
      if (checkModificationTimes()) {
        Log().info("File modification detected via polling");
        reloadLogged();
      }
    }

    if (fds[watchIdx].revents & POLLIN) {
      std::vector<Error> errors;
      std::vector<FileEvent> events = watcher->read(errors);
      for (const Error& e : errors) Log().errorf("File watcher error: {}", e.text());
      for (const FileEvent& ev : events) {
        const std::string kinds = opsText(ev.ops);
        // Drops even events for the secret files; a change made in this window is left to the
        // poll, which compares times with those recorded at load.
        if (std::chrono::steady_clock::now() - startTime < timings_.startupGrace) {
          Log().debugf("Ignoring event during startup grace period: {} ({})", logSafe(ev.path),
                       kinds);
          continue;
        }
        if (!isRelevantFile(ev.path)) continue;
        Log().debugf("Secret file event: {} ({})", logSafe(ev.path), kinds);
        if (ev.ops & (OpCreate | OpWrite | OpRemove | OpRename)) {
          Log().infof("File change detected: {} ({})", logSafe(ev.path), kinds);
          if (debounceFd < 0)
            debounceFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
          if (debounceFd >= 0) {
            // Arming again replaces the pending expiry: with the default 200 ms, events at 0, 50
            // and 120 ms give one reload at about 320 ms. The zero interval makes the timer fire
            // once.
            armTimer(debounceFd, timings_.debounce, std::chrono::milliseconds(0));
          } else {
            reloadRequested = true;  // no timer: reload without the debounce
          }
        }
      }
    } else if (fds[watchIdx].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      Log().errorf("File watcher error: {}", "watch descriptor failed; relying on polling");
      watcher->close();
    }

    if (reloadRequested) {
      reloadRequested = false;
      reloadLogged();
    }
  }

  // Reached by a stop or a failed poll; in both cases the last published pair stays available.
  Log().info("Stopping SecretManager watcher");
  if (watcher) watcher->close();
  if (debounceFd >= 0) ::close(debounceFd);
  if (tickFd >= 0) ::close(tickFd);
}

}  // namespace kap::auth
