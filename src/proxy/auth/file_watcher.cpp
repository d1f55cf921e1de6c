/*
 * Translates raw inotify records into path-and-operation events. add maps each kernel watch
 * descriptor to its directory, read uses that map to rebuild full paths until the queue is empty,
 * and close ends both.
 */
#include "proxy/auth/file_watcher.h"

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/text.h"

namespace kap::auth {
namespace {

Error sysError(std::string_view what, int err) {
  return newError(fmt::format("{}: {}", what, errnoText(err, ErrnoStyle::System)));
}

// A file renamed into place counts as created. Bits without a counterpart, such as IN_UNMOUNT,
// give 0, which read skips.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= OpCreate;
  if (mask & IN_MODIFY) ops |= OpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= OpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= OpRename;
  if (mask & IN_ATTRIB) ops |= OpChmod;
  return ops;
}

}  // namespace

std::string opsText(uint32_t ops) {
  static constexpr std::pair<uint32_t, std::string_view> kNames[] = {
      {OpCreate, "CREATE"}, {OpWrite, "WRITE"}, {OpRemove, "REMOVE"},
      {OpRename, "RENAME"}, {OpChmod, "CHMOD"},
  };
  // Names follow the table's order: 18 gives "WRITE|CHMOD", 0 an empty text.
  std::string out;
  for (auto [bit, name] : kNames) {
    if (!(ops & bit)) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

Result<std::unique_ptr<FileWatcher>> FileWatcher::create() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(sysError("inotify_init1", errno));
  return std::unique_ptr<FileWatcher>(new FileWatcher(fd));
}

FileWatcher::~FileWatcher() { close(); }

Error FileWatcher::add(const std::string& dir) {
  if (fd_ < 0) return newError("file watcher is closed");
  int wd = inotify_add_watch(fd_, dir.c_str(),
                             IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                 IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB);
  if (wd < 0) return sysError(fmt::format("inotify_add_watch {}", dir), errno);
  // The kernel returns the same descriptor for a directory already watched, so adding it again
  // just replaces the stored path.
  dirs_[wd] = dir;
  return {};
}

std::vector<FileEvent> FileWatcher::read(std::vector<Error>& errors) {
  std::vector<FileEvent> events;
  if (fd_ < 0) return events;
  // Aligned because records are read in place; a buffer too small for the next record would make
  // the read fail.
  alignas(struct inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN only means the queue is drained.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        errors.push_back(sysError("read inotify", errno));
      return events;
    }
    if (n == 0) return events;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Overflow records carry descriptor -1, so they must be handled before the lookup.
      if (ev->mask & IN_Q_OVERFLOW) {
        errors.push_back(newError("inotify event queue overflowed"));
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      // The kernel has dropped this watch, for example after the directory was deleted.
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(it);
        continue;
      }
      uint32_t ops = opsOf(ev->mask);
      if (ops == 0) continue;
      std::string path = it->second;
      if (ev->len > 0) {
        // The name is padded with NULs up to len. Events on the directory itself have no name and
        // keep its bare path.
        std::string_view name(ev->name, strnlen(ev->name, ev->len));
        if (!path.empty() && path.back() != '/') path += '/';
        path += name;
      }
      events.push_back(FileEvent{std::move(path), ops});
    }
  }
}

void FileWatcher::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close, including the destructor's, harmless.
    fd_ = -1;
  }
}

}  // namespace kap::auth
