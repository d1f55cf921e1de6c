#include "proxy/auth/guards.h"

#include <utility>

#include "common/base/strfmt.h"
#include "common/logger/logger.h"
#include "proxy/auth/authenticator.h"

namespace kap::auth {

const Error ErrNoAuthHeader = newError("no authorization header");
const Error ErrInvalidAuthFormat = newError("invalid authorization format");

namespace {

using logger::Log;
namespace asio = boost::asio;

// Shares the guarded handler between all copies of the guard and its running requests.
using NextPtr = std::shared_ptr<const http::Handler>;

asio::awaitable<void> bearerGuard(const Authenticator* auth, NextPtr next, http::Request& req,
                                  http::ResponseWriter& w) {
  auto claims = auth->ValidateRequest(req);
  if (!claims) {
    Log().debugf("Token validation failed: {}", logText(claims.error().text()));
    http::writePlainError(w, 401, claims.error().text());
    co_return;
  }
  req.ctx = WithClaims(req.ctx, std::move(*claims));
  co_await (*next)(req, w);
}

asio::awaitable<void> apiKeyGuard(const Authenticator* auth, NextPtr next, http::Request& req,
                                  http::ResponseWriter& w, bool keyMissing,
                                  std::atomic<bool>* warned) {
  if (keyMissing) {
    bool expected = false;
    if (warned->compare_exchange_strong(expected, true)) {
      Log().warnf(
          "KORVANE_PROXY_API_KEY is not set: refusing {} and every later MQTT publish "
          "request",
          logText(req.path));
    }
    http::writePlainError(w, 401, "invalid or missing api key");
    co_return;
  }
  if (!auth->ValidateAPIKey(req.headers.get("X-API-Key"))) {
    http::writePlainError(w, 401, "invalid or missing api key");
    co_return;
  }
  co_await (*next)(req, w);
}

}  // namespace

Result<std::string> extractToken(const http::Request& req) {
  const std::string header = req.headers.get("Authorization");
  std::string_view value = header;
  // Header values arrive without surrounding blanks; make sure of it.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return fail(ErrNoAuthHeader);
  const size_t blank = value.find(' ');
  if (blank == value.npos || value.find(' ', blank + 1) != value.npos ||
      value.substr(0, blank) != "Bearer") {
    return fail(ErrInvalidAuthFormat);
  }
  return std::string(value.substr(blank + 1));
}

Result<Claims> Authenticator::ValidateRequest(const http::Request& req) const {
  auto token = extractToken(req);
  if (!token) return fail(token.error());

  // One snapshot for both attempts: a reload meanwhile cannot mix two pairs.
  const std::shared_ptr<const Secrets> pair = secretManager ? secretManager->GetSecrets() : nullptr;
  if (!pair) return fail(wrapText(ErrInvalidToken, ErrNoSigningSecret));

  const auto now = std::chrono::system_clock::now();
  Error last;
  for (const std::string* secret : {&pair->Current, &pair->Old}) {
    if (secret->empty()) continue;
    auto claims = validateTokenWithSecret(*token, *secret, now);
    if (claims) return claims;
    last = claims.error();
  }
  if (last.ok()) last = wrapText(ErrInvalidToken, ErrNoSigningSecret);  // no secret to try
  return fail(last);
}

http::Handler Authenticator::Middleware(http::Handler next) const {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [this, shared](http::Request& req, http::ResponseWriter& w) {
    return bearerGuard(this, shared, req, w);
  };
}

bool Authenticator::ValidateAPIKey(std::string_view key) const {
  if (apiKey.empty()) return false;
  return constantTimeEqual(key, apiKey);
}

http::Handler Authenticator::APIKeyMiddleware(http::Handler next) const {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [this, shared](http::Request& req, http::ResponseWriter& w) {
    return apiKeyGuard(this, shared, req, w, apiKey.empty(), &apiKeyMissingWarned);
  };
}

}  // namespace kap::auth
