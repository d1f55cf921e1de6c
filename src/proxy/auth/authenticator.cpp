/*
 * Turns a user name and site path into a signed token: GenerateToken supplies the clock, and
 * generateTokenAt checks the input, fills the claims and signs them with the secret manager's
 * current secret. The API key is read from the environment once, when NewAuthenticator runs.
 */
#include "proxy/auth/authenticator.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "proxy/auth/policy.h"

namespace kap::auth {
namespace {

constexpr auto kTokenLifetime = std::chrono::hours(24);

}  // namespace

Authenticator::Authenticator(std::shared_ptr<SecretManager> sm, std::string key,
                             std::string tokenPath)
    : secretManager(std::move(sm)), apiKey(std::move(key)), kaidTokenPath(std::move(tokenPath)) {}

std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<SecretManager> sm,
                                                std::string kaidTokenPath) {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* key = std::getenv("KORVANE_PROXY_API_KEY");
  return std::make_shared<Authenticator>(std::move(sm), key ? std::string(key) : std::string(),
                                         std::move(kaidTokenPath));
}

Result<std::string> Authenticator::GenerateToken(std::string_view username,
                                                 std::string_view sitePath) const {
  return generateTokenAt(username, sitePath, std::chrono::system_clock::now());
}

Result<std::string> Authenticator::generateTokenAt(
    std::string_view username, std::string_view sitePath,
    std::chrono::system_clock::time_point now) const {
  // The first failing check decides the error, and no secret is fetched for refused input.
  if (!IsValidUsername(username)) return fail(ErrInvalidUsername);
  if (IsSystemUsername(username)) return fail(ErrSystemUsername);
  if (containsPathTraversal(sitePath)) return fail(ErrSitePathTraversal);
  if (IsSensitiveSystemPath(sitePath)) return fail(ErrSitePathSensitive);

  Claims claims;
  // Issued at second 1000, a token expires at 87400.
  claims.ExpiresAt = unixSeconds(now + kTokenLifetime);
  claims.Username = std::string(username);
  claims.SitePath = std::string(sitePath);

  // Old never signs; ValidateRequest still accepts it, so tokens outlive one rotation.
  auto pair = secretManager ? secretManager->GetSecrets() : nullptr;
  Error signErr = ErrNoSigningSecret;
  if (pair) {
    auto token = signToken(claims, pair->Current);
    if (token) return token;
    signErr = token.error();
  }
  return fail(wrap(fmt::format("failed to sign token: {}", signErr.text()), signErr));
}

}  // namespace kap::auth
