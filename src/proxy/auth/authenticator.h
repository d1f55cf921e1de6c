// The Authenticator: issues access tokens (token.h) and carries the three request guards, bearer
// token and API key (guards.cpp) and KAID token (kaid_token.cpp).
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
#include "proxy/auth/claims.h"
#include "proxy/auth/refusal_summary.h"
#include "proxy/auth/secret_manager.h"
#include "proxy/auth/token.h"

namespace kap::auth {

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

  // The guards' decisions on a request head alone, for reading no body of a request that will be
  // refused. Nothing is logged or counted here: the guard itself still answers the request.
  // AdmitsBearer leaves the claims in `req.ctx`, where the bearer guard finds them instead of
  // checking the token a second time.
  bool AdmitsBearer(http::Request& req) const;
  bool AdmitsKAIDToken(const http::Request& req) const;
  bool AdmitsAPIKey(const http::Request& req) const;

  bool ValidateKAIDToken(std::string_view token) const;
  bool ValidateAPIKey(std::string_view key) const;

  // Whether the KAID-token guard and the API-key guard have anything to compare with: a
  // non-empty KAID-token file now, an API key set at start-up. Without one, that guard refuses
  // every request.
  bool HasKAIDToken() const;
  bool HasAPIKey() const { return !apiKey.empty(); }

  // The guards' refused credentials, for the service's periodic summary line.
  RefusalSummary& Refusals() const { return refusals_; }

  // GenerateToken with an explicit issuing time.
  Result<std::string> generateTokenAt(std::string_view username, std::string_view sitePath,
                                      std::chrono::system_clock::time_point now) const;

 private:
  std::optional<std::string> readKAIDToken() const;

  std::shared_ptr<SecretManager> secretManager;
  std::string apiKey;
  std::string kaidTokenPath;
  mutable std::atomic<bool> apiKeyMissingWarned{false};
  mutable RefusalSummary refusals_;
};

// Takes KORVANE_PROXY_API_KEY from the environment now (untrimmed; empty when unset).
std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<SecretManager> sm,
                                                std::string kaidTokenPath);

}  // namespace kap::auth
