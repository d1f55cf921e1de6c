/*
 * Puts a rule in front of a handler: makeGuard binds the two in one shared, immutable Guard, and
 * runGuard asks the rule, then either writes the 401 or awaits the handler. The bearer rule gets
 * its claims from ValidateRequest and leaves them in the request context; the API-key rule
 * compares a header with the key held since construction. Both count refusals in the
 * Authenticator's one summary.
 */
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

// What every copy of a guard and its running requests share.
struct Guard {
  CredentialKind kind;
  RefusalSummary* refusals;
  GuardRule rule;
  http::Handler next;
};

// Takes the Guard by value, so the coroutine keeps rule and handler alive even if the
// http::Handler that started it is destroyed.
asio::awaitable<void> runGuard(std::shared_ptr<const Guard> g, http::Request& req,
                               http::ResponseWriter& w) {
  if (std::optional<std::string> refused = g->rule(req)) {
    if (g->refusals) g->refusals->count(g->kind);
    http::writePlainError(w, 401, *refused);
    co_return;
  }
  co_await g->next(req, w);
}

}  // namespace

http::Handler makeGuard(CredentialKind kind, RefusalSummary* refusals, GuardRule rule,
                        http::Handler next) {
  auto g = std::make_shared<const Guard>(Guard{kind, refusals, std::move(rule), std::move(next)});
  // A plain lambda, not a coroutine: a coroutine lambda would reach its captures through the
  // closure, which may be gone when it resumes.
  return [g](http::Request& req, http::ResponseWriter& w) { return runGuard(g, req, w); };
}

Result<std::string> extractToken(const http::Request& req) {
  const std::string header = req.headers.get("Authorization");
  std::string_view value = header;
  // Header values arrive without surrounding blanks; make sure of it.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return fail(ErrNoAuthHeader);
  // Exactly one blank and an exact-case scheme are required: "Bearer abc" yields "abc", while
  // "bearer abc", "Bearer a b" and a lone "Bearer" are format errors.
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

  // Both attempts judge expiry against the same instant.
  const auto now = std::chrono::system_clock::now();
  Error last;
  // Current comes first; Old lets tokens signed before a rotation pass. An empty secret is
  // skipped, never used as a key.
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
  // The rule and the counter point into this Authenticator, so it must outlive every handler made
  // here.
  return makeGuard(
      CredentialKind::Bearer, &refusals_,
      [this](http::Request& req) -> std::optional<std::string> {
        // Checked on the request head already (AdmitsBearer), which left the claims: the token
        // is not checked twice.
        if (ClaimsFromContext(*req.ctx)) return std::nullopt;
        auto claims = ValidateRequest(req);
        if (!claims) {
          Log().debugf("Token validation failed: {}", logText(claims.error().text()));
          return claims.error().text();
        }
        // Must happen before the guard calls the next handler, which finds the claims through
        // ClaimsFromContext.
        req.ctx = WithClaims(req.ctx, std::move(*claims));
        return std::nullopt;
      },
      std::move(next));
}

bool Authenticator::ValidateAPIKey(std::string_view key) const {
  // Without this, an empty presented key would equal an unset one.
  if (apiKey.empty()) return false;
  return constantTimeEqual(key, apiKey);
}

http::Handler Authenticator::APIKeyMiddleware(http::Handler next) const {
  return makeGuard(
      CredentialKind::APIKey, &refusals_,
      [this](http::Request& req) -> std::optional<std::string> {
        if (apiKey.empty()) {
          bool expected = false;
          // Only the request that flips the flag from false to true logs, so concurrent requests
          // produce one warning per Authenticator.
          if (apiKeyMissingWarned.compare_exchange_strong(expected, true)) {
            Log().warnf(
                "KORVANE_PROXY_API_KEY is not set: refusing {} and every later MQTT publish "
                "request",
                logText(req.path));
          }
          return "invalid or missing api key";
        }
        // Same text as for an unset key, so the answer does not tell the two cases apart.
        if (!ValidateAPIKey(req.headers.get("X-API-Key"))) return "invalid or missing api key";
        return std::nullopt;
      },
      std::move(next));
}

}  // namespace kap::auth
