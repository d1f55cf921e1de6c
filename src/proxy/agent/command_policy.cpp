#include "proxy/agent/command_policy.h"

#include <unordered_set>
#include <utility>

#include "common/base/strfmt.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "proxy/agent/allowlist.h"
#include "proxy/auth/policy.h"

namespace kap::agent {

namespace {

constexpr std::string_view kInvalidParams = "INVALID_PARAMS";
constexpr std::string_view kUnauthorized = "Unauthorized";

Refusal refuse(int status, std::string_view message) { return Refusal{status, message}; }

// One member per key, the last occurrence winning, so that every check below sees exactly the
// value the agent will receive.
void keepLastOfRepeatedKeys(json::Object& params) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(params.size());
  bool repeated = false;
  for (const auto& m : params) {
    if (!seen.insert(m.first).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) return;
  seen.clear();
  std::vector<bool> keep(params.size(), false);
  for (size_t i = params.size(); i-- > 0;) keep[i] = seen.insert(params[i].first).second;
  json::Object out;
  out.reserve(seen.size());
  for (size_t i = 0; i < params.size(); ++i)
    if (keep[i]) out.push_back(std::move(params[i]));
  params = std::move(out);
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) text += ' ';
    text += words[i];
  }
  return text;
}

}  // namespace

Refusal DecodeRPCRequest(std::string_view body, RPCRequest& rec) {
  // The first JSON value of the body, read once.
  Error decodeErr;
  if (auto v = json::parseRecord(body)) {
    json::RecordReader r(*v);
    r.field("command", rec.Command);
    r.field("params", rec.Params);
    decodeErr = r.error();
  } else {
    decodeErr = v.error();
  }
  if (decodeErr) {
    logger::Log().debugf("Invalid request body: {}, error: {}",
                         fmt::format("RPCRequest body of {} bytes", body.size()),
                         logText(decodeErr.text()));
    return refuse(400, kInvalidParams);
  }
  return {};
}

Refusal AuthorizeRPCRequest(RPCRequest& rec, const auth::Claims* claims) {
  auto& log = logger::Log();

  // Absent or null params: an empty object (already so).
  if (rec.Params.size() > 1) keepLastOfRepeatedKeys(rec.Params);

  // Keys the agent would read otherwise than we do: a control character (a NUL ends the key
  // early there, so "path\0" would reach it as "path"), or a reserved key in another letter case.
  for (const auto& [key, value] : rec.Params) {
    if (auth::ContainsControlCharacter(key)) {
      log.warnf("control character in param key: got={}", logText(key, LogTextForm::Quoted));
      return refuse(400, kInvalidParams);
    }
  }
  for (std::string_view reserved : reservedParamKeys) {
    for (const auto& [key, value] : rec.Params) {
      if (key != reserved && json::equalFold(key, reserved)) {
        log.warnf("non-canonical case for reserved param key: got={} want={}",
                  logText(key, LogTextForm::Quoted), quote(reserved));
        return refuse(400, kInvalidParams);
      }
    }
  }

  // The token's identity.
  if (!claims) {
    log.warnf("Missing claims in request context");
    return refuse(401, kUnauthorized);
  }

  // A "user" parameter must name the token's user, whatever the command.
  if (const json::Value* user = json::find(rec.Params, "user")) {
    if (!user->isString()) {
      log.warnf("User param is not a string: user={}", logText(claims->Username));
      return refuse(400, kInvalidParams);
    }
    if (!auth::IsValidUsername(user->asString())) {
      log.warnf("Invalid characters in user param: user={} attempted with invalid user param",
                logText(claims->Username));
      return refuse(403, kUnauthorized);
    }
    if (user->asString() != claims->Username) {
      log.warnf("User impersonation attempt: user={} tried to impersonate user={}",
                logText(claims->Username), logText(user->asString()));
      return refuse(401, kUnauthorized);
    }
  }

  // The allowlist.
  const std::string commandText = joinWords(rec.Command);
  const auto& commands = allowedCommands();
  auto it = commands.find(commandText);
  if (it == commands.end()) {
    log.warnf("Command not in allowlist: user={} attempted command={}", logText(claims->Username),
              logText(commandText));
    return refuse(403, kUnauthorized);
  }
  const Command& entry = it->second;

  // A path must lie inside the token's site.
  const bool debug = log.enabled(logger::Level::Debug);
  if (entry.needPathValidation) {
    if (debug) log.debugf("Path validation required for command: {}", logText(commandText));
    if (const json::Value* path = json::find(rec.Params, "path")) {
      bool allowed = path->isString() && auth::PathAllowed(*claims, path->asString());
      if (!allowed) {
        std::string shown = path->isString() ? path->asString() : json::write(*path);
        log.warnf(
            "Path validation failed: user={} attempted to access path={} outside site_path={}",
            logText(claims->Username), logText(shown), logText(claims->SitePath));
        return refuse(403, kUnauthorized);
      }
    }
  }

  // Pin the request to the token's user and site.
  rec.Params.reserve(rec.Params.size() + 2);
  if (entry.needUser) {
    json::set(rec.Params, "user", json::Value(claims->Username));
    if (debug) {
      log.debugf("User {} validation required for command: {}", logText(claims->Username),
                 logText(commandText));
    }
  }
  if (entry.needFiltering) {
    json::set(rec.Params, "site_search", json::Value(claims->SitePath));
    if (debug) {
      log.debugf("Site search {} validation required for command: {}", logText(claims->SitePath),
                 logText(commandText));
    }
  }

  if (debug) log.debugf("RPC request: {}", logText(rpcRequestText(rec)));
  return {};
}

}  // namespace kap::agent
