// Arbitrary site paths, paths and user names through the policy checks, with the invariants
// that tie them together.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/auth/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kap::auth;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // "<site path>\n<path>"; without a line feed the whole input is the path.
  const size_t nl = in.find('\n');
  Claims claims;
  std::string_view path = in;
  if (nl != std::string_view::npos) {
    claims.SitePath = std::string(in.substr(0, nl));
    path = in.substr(nl + 1);
  }

  const std::string cleaned = cleanPath(path);
  if (cleanPath(cleaned) != cleaned) std::abort();  // cleaning is idempotent
  if (cleaned.empty()) std::abort();

  const bool traversal = containsPathTraversal(path);
  const bool sensitive = IsSensitiveSystemPath(path);
  if (PathAllowed(claims, path)) {
    if (traversal || sensitive || !path.starts_with(claims.SitePath)) std::abort();
    if (path.size() > claims.SitePath.size() && path[claims.SitePath.size()] != '/') std::abort();
  }

  if (IsValidUsername(in)) {
    for (unsigned char c : in) {
      if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) std::abort();
    }
  }
  (void)IsSystemUsername(in);
  return 0;
}
