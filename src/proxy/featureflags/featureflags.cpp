#include "proxy/featureflags/featureflags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace kap::featureflags {
namespace {

// The whole content of a regular file, or nothing on any failure. O_NONBLOCK keeps a FIFO at
// the path from holding the caller forever; it changes nothing for a regular file.
std::optional<std::string> readWhole(std::string_view path) {
  if (path.empty()) return std::nullopt;
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

bool onlyJSONBlanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

bool listHolds(const json::Array& list, std::string_view name) {
  for (const json::Value& v : list) {
    if (v.isString() && v.asString() == name) return true;
  }
  return false;
}

}  // namespace

bool truthy(const json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumber()) return value.asDouble() != 0;
  if (value.isString()) return !value.asString().empty();
  return false;
}

bool enabled(const json::Value& value, std::string_view name) {
  if (value.isArray()) return listHolds(value.asArray(), name);
  if (value.isObject()) {
    const json::Object& obj = value.asObject();
    if (const json::Value* flags = json::find(obj, "flags"); flags && flags->isArray()) {
      return listHolds(flags->asArray(), name);
    }
    const json::Value* member = json::find(obj, name);
    return member != nullptr && truthy(*member);
  }
  return false;
}

bool Enabled(std::string_view path, std::string_view name) {
  std::optional<std::string> content = readWhole(path);
  if (!content) return false;
  size_t consumed = 0;
  Result<json::Value> value = json::parseFirst(*content, &consumed);
  if (!value) return false;
  if (!onlyJSONBlanks(std::string_view(*content).substr(consumed))) return false;
  return enabled(*value, name);
}

}  // namespace kap::featureflags
