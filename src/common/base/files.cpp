/*
 * Reads whole files through a descriptor that closes on every return, and creates directory paths
 * by recursing to the nearest existing ancestor, then making each level on the way back.
 */
#include "common/base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/fd.h"

namespace kap {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, const ReadOptions& opts) {
  int flags = O_RDONLY | O_CLOEXEC | (opts.nonBlocking ? O_NONBLOCK : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    return fail(newError(fmt::format("open {}: {}", path, errnoText(errno, ErrnoStyle::System))));
  }
  if (opts.regularOnly) {
    // Checking the open descriptor rather than the path means the file tested is the file read,
    // even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(newError(fmt::format("read {}: not a regular file", path)));
    }
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(newError(fmt::format("read {}: {}", path, errnoText(errno, ErrnoStyle::System))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so an oversized file stops the read at most 8192 bytes past the
    // limit; exactly `maxBytes` bytes still pass.
    if (opts.maxBytes != 0 && out.size() > opts.maxBytes) {
      return fail(newError(fmt::format("read {}: file larger than {} bytes", path, opts.maxBytes)));
    }
  }
  return out;
}

Error makeDirectories(const std::string& dir, mode_t mode, ErrnoStyle style) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return newError(fmt::format("mkdir {}: {}", dir, errnoText(ENOTDIR, style)));
  }
  // The parent: everything before the last slash that is not a trailing one.
  size_t last = dir.find_last_not_of('/');
  // For "/a/b/", `last` is 3 and `slash` is 2, so the parent is "/a".
  size_t slash = last == std::string::npos ? std::string::npos : dir.rfind('/', last);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirectories(dir.substr(0, slash), mode, style)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first because the `stat` inside `isDirectory` may overwrite `errno`.
    int err = errno;
    if (err == EEXIST && isDirectory(dir)) return {};
    return newError(fmt::format("mkdir {}: {}", dir, errnoText(err, style)));
  }
  return {};
}

}  // namespace kap
