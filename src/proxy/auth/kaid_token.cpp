// The KAID-token guard of the token endpoint.
#include <string>

#include "common/base/files.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/logger/logger.h"
#include "proxy/auth/authenticator.h"
#include "proxy/auth/guards.h"
#include "proxy/auth/token.h"

namespace kap::auth {

// A non-blank X-Auth wins even when Authorization is present, and a blank one falls through to it.
// The scheme is compared case-sensitively, so "bearer abc" yields an empty string, the same result
// as no token at all.
std::string extractKAIDToken(const http::Request& req) {
  const std::string xAuth = req.headers.get("X-Auth");
  if (std::string_view t = trimSpace(xAuth); !t.empty()) return std::string(t);

  const std::string authz = req.headers.get("Authorization");
  if (authz.empty()) return {};
  // Only the first blank separates the scheme: "Bearer  <token>" is accepted.
  const size_t blank = authz.find(' ');
  if (blank == std::string::npos || std::string_view(authz).substr(0, blank) != "Bearer") return {};
  return std::string(trimSpace(std::string_view(authz).substr(blank + 1)));
}

// Reads the file on every call, so a replaced token counts from the next request without a
// restart. A blank file gives an empty string rather than nullopt, which is why both callers test
// for emptiness too.
std::optional<std::string> Authenticator::readKAIDToken() const {
  if (kaidTokenPath.empty()) return std::nullopt;
  auto content = readWholeFile(kaidTokenPath);
  if (!content) return std::nullopt;
  return std::string(trimSpace(*content));
}

bool Authenticator::HasKAIDToken() const {
  const std::optional<std::string> expected = readKAIDToken();
  return expected && !expected->empty();
}

bool Authenticator::ValidateKAIDToken(std::string_view token) const {
  const std::optional<std::string> expected = readKAIDToken();
  if (!expected || expected->empty()) return false;
  token = trimSpace(token);
  if (token.empty()) return false;
  // Avoids ==, whose running time can depend on how many leading bytes match.
  return constantTimeEqual(token, *expected);
}

http::Handler Authenticator::KAIDAuthMiddleware(http::Handler next) const {
  // The check returns a refusal reason, or nullopt when it has no objection. It captures this, so
  // the Authenticator must outlive the returned handler.
  return makeGuard(
      CredentialKind::KAIDToken, &refusals_,
      [this](http::Request& req) -> std::optional<std::string> {
        const std::string token = extractKAIDToken(req);
        if (token.empty()) {
          logger::Log().debugf("auth: {} rejected - no KAID token provided", logText(req.path));
          return "missing KAID token";
        }
        if (!ValidateKAIDToken(token)) {
          logger::Log().debugf("auth: {} rejected - invalid KAID token", logText(req.path));
          return "invalid KAID token";
        }
        return std::nullopt;
      },
      std::move(next));
}

}  // namespace kap::auth
