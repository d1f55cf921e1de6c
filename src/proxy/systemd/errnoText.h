// System error texts in the service's error style: lower-case, as "no such file or directory".
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace kap::systemd {

inline std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace kap::systemd
