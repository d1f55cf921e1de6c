// Arbitrary RPC bodies through the command policy, with the invariants that bind an admitted
// request to the token: an allowlisted command, the token's user and site where they are pinned,
// no look-alike reserved key, a path inside the site, and a request line that stays one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/logger/logger.h"
#include "proxy/agent/agent_connection.h"
#include "proxy/agent/allowlist.h"
#include "proxy/agent/command_policy.h"
#include "proxy/auth/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kap;
  static const bool quiet = [] {
    logger::setLog(logger::CreateLogger(false, {"/dev/null"}, logger::Level::Error, 0, 0));
    return true;
  }();
  (void)quiet;
  static const auth::Claims claims = [] {
    auth::Claims c;
    c.Username = "alice";
    c.SitePath = "/home/alice/public_html";
    return c;
  }();

  std::string_view body(reinterpret_cast<const char*>(data), size);
  agent::RPCRequest r;
  agent::Refusal refused = agent::DecodeRPCRequest(body, r);
  if (!refused) refused = agent::AuthorizeRPCRequest(r, &claims);
  if (refused) {
    if (refused.status != 400 && refused.status != 401 && refused.status != 403) std::abort();
    return 0;
  }

  std::string text;
  for (size_t i = 0; i < r.Command.size(); ++i) text += (i ? " " : "") + r.Command[i];
  auto it = agent::allowedCommands().find(text);
  if (it == agent::allowedCommands().end()) std::abort();

  for (const auto& [key, value] : r.Params) {
    for (std::string_view reserved : agent::reservedParamKeys) {
      if (key != reserved && json::equalFold(key, reserved)) std::abort();
    }
  }
  const json::Value* user = json::find(r.Params, "user");
  if (user && (!user->isString() || user->asString() != claims.Username)) std::abort();
  if (it->second.needUser && !user) std::abort();
  const json::Value* site = json::find(r.Params, "site_search");
  if (it->second.needFiltering &&
      (!site || !site->isString() || site->asString() != claims.SitePath))
    std::abort();
  if (it->second.needPathValidation) {
    if (const json::Value* path = json::find(r.Params, "path")) {
      if (!path->isString() || !auth::PathAllowed(claims, path->asString())) std::abort();
    }
  }

  auto line = agent::encodeRequest({r.Command, r.Params});
  if (line && line->find('\n') != std::string::npos) std::abort();
  return 0;
}
