// A non-recursive inotify watch on directories: events name the changed file by full path and
// carry the kinds of change; queue overflow and read failures come out as errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/errors.h"

namespace kap::auth {

enum FileOp : uint32_t {
  OpCreate = 1,
  OpWrite = 2,
  OpRemove = 4,
  OpRename = 8,
  OpChmod = 16,
};

struct FileEvent {
  std::string path;  // watched directory, "/", file name
  uint32_t ops = 0;  // FileOp bits
};

// "CREATE|WRITE" and so on.
std::string opsText(uint32_t ops);

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> create();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  Error add(const std::string& dir);
  // Readable when events are waiting; for poll().
  int fd() const { return fd_; }
  // Drains what is queued without blocking. Errors (queue overflow, read failure) go to `errors`.
  std::vector<FileEvent> read(std::vector<Error>& errors);
  void close();

 private:
  explicit FileWatcher(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::unordered_map<int, std::string> dirs_;
};

}  // namespace kap::auth
