/*
 * Reads and trims a credential file; a failed read and an all-blank file both give an empty
 * string.
 */
#include "proxy/mqtt/credential_file.h"

#include "common/base/files.h"
#include "common/base/text.h"

namespace kap::mqtt {

std::string readCredentialFile(const std::string& path) {
  Result<std::string> content = readWholeFile(path, {.nonBlocking = true, .regularOnly = true});
  if (!content) return {};
  return std::string(trimSpace(*content));
}

}  // namespace kap::mqtt
