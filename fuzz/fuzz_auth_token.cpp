// Arbitrary bytes as a bearer token, an Authorization header and Base64url text: each must end
// in a result or an error text, never a crash, and an accepted token must carry valid claims.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/text.h"
#include "proxy/auth/base64url.h"
#include "proxy/auth/guards.h"
#include "proxy/auth/policy.h"
#include "proxy/auth/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kap::auth;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

  auto claims = validateTokenWithSecret(in, "fuzz-secret", now);
  if (claims) {
    if (!IsValidUsername(claims->Username) || containsPathTraversal(claims->SitePath)) std::abort();
    if (claims->ExpiresAt && *claims->ExpiresAt <= 1'800'000'000) std::abort();
  } else if (claims.error().text().empty()) {
    std::abort();
  }

  // Decoding accepts exactly one spelling per value.
  if (auto bytes = base64urlDecode(in); bytes && base64urlEncode(*bytes) != in) std::abort();

  kap::http::Request req;
  req.ctx = kap::http::Context::make();
  req.headers.set("Authorization", in);
  req.headers.set("X-Auth", in);
  auto token = extractToken(req);
  if (token && token->find(' ') != std::string::npos) std::abort();
  (void)extractKAIDToken(req);
  (void)kap::trimSpace(in);
  return 0;
}
