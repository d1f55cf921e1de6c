// Whole-file reading and directory creation, with the error texts the rest of the service shows.
//
//   auto text = readWholeFile("/var/velmora/kaid", {.nonBlocking = true, .regularOnly = true});
//   if (!text) log(text.error().text());   // "open /var/velmora/kaid: No such file or directory"
//   if (Error e = makeDirectories("/etc/korvane-agent-proxy", 0700, ErrnoStyle::System)) ...
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/base/errors.h"
#include "common/base/text.h"

namespace kap {

struct ReadOptions {
  // Opens without blocking, so that a FIFO put in the file's place cannot hold the caller.
  bool nonBlocking = false;
  // Refuses anything but a regular file ("read PATH: not a regular file").
  bool regularOnly = false;
  // Refuses a file longer than this ("read PATH: file larger than N bytes"); 0: no limit.
  size_t maxBytes = 0;
};

// The whole content of the file at `path`. Errors read "open PATH: REASON" or "read PATH: REASON"
// with the C library's wording of the reason.
Result<std::string> readWholeFile(const std::string& path, const ReadOptions& opts = {});

// "mkdir -p": creates every missing directory of `dir` with `mode`. A directory that another
// process creates at the same time is fine. Errors read "mkdir DIR: REASON", the reason in
// `style`.
Error makeDirectories(const std::string& dir, mode_t mode, ErrnoStyle style);

}  // namespace kap
