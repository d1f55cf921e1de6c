// Feeds arbitrary flag files to the feature-flag reader. Input: the flag name, a newline, then the
// file's content. Besides crashes it checks that the list form reads the same whether the array
// stands alone or under an object's "flags" member.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "proxy/featureflags/featureflags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view name = in.substr(0, nl);
  std::string_view content = in.substr(nl + 1);

  static int fd = memfd_create("flags", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, content.data(), content.size(), 0) < 0) return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)kap::featureflags::Enabled(path, name);

  auto v = kap::json::parseFirst(content);
  if (!v) return 0;
  bool direct = kap::featureflags::flagSet(*v, name);
  if (v->isArray()) {
    kap::json::Object wrapped;
    wrapped.emplace_back("flags", *v);
    if (kap::featureflags::flagSet(kap::json::Value(std::move(wrapped)), name) != direct) {
      std::abort();
    }
  }
  return 0;
}
