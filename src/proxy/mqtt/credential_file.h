// Reading the KAID and its token: the trimmed content of a small text file, empty on any failure.
//
//   std::string kaid = readCredentialFile(cfg.KAIDPath);   // "" when missing or unreadable
#pragma once

#include <string>

namespace kap::mqtt {

// The content of the file at `path` without leading and trailing Unicode blanks. Empty on any
// failure (no log). Non-blocking and regular files only, so that a FIFO in the file's place
// cannot hold the caller.
std::string readCredentialFile(const std::string& path);

}  // namespace kap::mqtt
