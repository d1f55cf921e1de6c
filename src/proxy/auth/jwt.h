// Access tokens (HS256 JWTs binding a user name to a site path) and the Authenticator that
// carries the three request guards: bearer token, KAID token and API key.
//
//   auto auth = NewAuthenticator(secretManager, cfg.KAIDTokenPath);  // reads KORVANE_PROXY_API_KEY
//   auto token = auth->GenerateToken("alice", "/home/alice/public_html");
//   router.post("/api/v1/rpc", auth->Middleware(rpcHandler));  // claims: ClaimsFromContext(*ctx)
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/errors.h"
#include "common/http/http.h"
#include "proxy/auth/context.h"
#include "proxy/auth/secret_manager.h"

namespace kap::auth {

// Fixed errors; compare with kap::is.
extern const Error ErrNoAuthHeader;       // "no authorization header"
extern const Error ErrInvalidAuthFormat;  // "invalid authorization format"
extern const Error ErrInvalidToken;       // "invalid token"
extern const Error ErrTokenExpired;       // "token expired"
extern const Error ErrInvalidUsername;    // "invalid characters in username"
extern const Error ErrSystemUsername;     // "system-account username is not permitted"
extern const Error ErrSitePathTraversal;  // "path traversal detected in site_path"
extern const Error ErrSitePathSensitive;  // "site_path resolves to a sensitive system path"
extern const Error ErrNoSigningSecret;    // "no signing secret loaded"

class Authenticator {
 public:
  Authenticator(std::shared_ptr<SecretManager> sm, std::string apiKey, std::string kaidTokenPath);

  // A token for `username` and `sitePath`, valid for 24 hours, signed with the current secret.
  Result<std::string> GenerateToken(std::string_view username, std::string_view sitePath) const;
  // The claims of the request's bearer token, checked against the current, then the old secret.
  Result<Claims> ValidateRequest(const http::Request& req) const;

  // Guards; each answers a refused request with a 401 plain-text rejection.
  http::Handler Middleware(http::Handler next) const;          // bearer token; stores the claims
  http::Handler KAIDAuthMiddleware(http::Handler next) const;  // KAID token from its file
  http::Handler APIKeyMiddleware(http::Handler next) const;    // X-API-Key

  bool ValidateKAIDToken(std::string_view token) const;
  bool ValidateAPIKey(std::string_view key) const;

  // Whether the KAID-token guard and the API-key guard have anything to compare with: a
  // non-empty KAID-token file now, an API key set at start-up. Without one, that guard refuses
  // every request.
  bool HasKAIDToken() const;
  bool HasAPIKey() const { return !apiKey.empty(); }

  // GenerateToken with an explicit issuing time.
  Result<std::string> generateTokenAt(std::string_view username, std::string_view sitePath,
                                      std::chrono::system_clock::time_point now) const;

 private:
  std::optional<std::string> readKAIDToken() const;

  std::shared_ptr<SecretManager> secretManager;
  std::string apiKey;
  std::string kaidTokenPath;
  mutable std::atomic<bool> apiKeyMissingWarned{false};
};

// Takes KORVANE_PROXY_API_KEY from the environment now (untrimmed; empty when unset).
std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<SecretManager> sm,
                                                std::string kaidTokenPath);

// Building blocks of the guards, exposed for tests and fuzzing.

// The bearer token of the Authorization header.
Result<std::string> extractToken(const http::Request& req);
// The presented KAID token (X-Auth, else "Bearer <token>" in Authorization), or "".
std::string extractKAIDToken(const http::Request& req);
// Parses and verifies `token` with one secret at time `now`, then checks its claims.
Result<Claims> validateTokenWithSecret(std::string_view token, std::string_view secret,
                                       std::chrono::system_clock::time_point now);
Result<Claims> validateTokenWithSecret(std::string_view token, std::string_view secret);
Error validateClaims(const Claims& claims);
// The compact HS256 token for exp/username/site_path (empty members omitted).
Result<std::string> signToken(const Claims& claims, std::string_view secret);
// Length check, then a comparison whose time does not depend on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kap::auth
