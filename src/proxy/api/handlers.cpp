#include "proxy/api/handlers.h"

#include <string>
#include <utility>

#include "common/base/strfmt.h"
#include "common/json/json.h"
#include "common/logger/logger.h"
#include "proxy/agent/command_policy.h"
#include "proxy/api/server.h"
#include "proxy/auth/policy.h"

namespace kap::api {

namespace asio = boost::asio;

namespace {

// Room for a usual agent reply, made once instead of growing while it is written.
constexpr size_t kUsualReplyBytes = 512;

struct TokenRequest {
  std::string Username;
  std::string SitePath;
};

Result<TokenRequest> decodeTokenRequest(std::string_view body) {
  auto v = json::parseRecord(body);
  if (!v) return fail(v.error());
  TokenRequest t;
  json::RecordReader r(*v);
  r.field("username", t.Username);
  r.field("site_path", t.SitePath);
  if (!r.ok()) return fail(r.error());
  return t;
}

}  // namespace

Result<mqtt::StatusRecord> decodeStatusRecord(std::string_view body) {
  // Only the first bytes count: a record that has not ended by then is refused, and the parser
  // never walks a huge body for nothing. What follows a complete record is not looked at.
  size_t consumed = 0;
  auto v = json::parseRecord(body.substr(0, kMaxStatusRecordBytes), &consumed);
  if (!v) return fail(v.error());
  if (consumed > kMaxStatusRecordBytes) {
    return fail(newError("status record does not end within the body limit"));
  }
  mqtt::StatusRecord rec;
  json::RecordReader r(*v);
  r.field("timestamp", rec.Timestamp);
  r.field("reporter_id", rec.ReporterID);
  r.field("reporter_increment", rec.ReporterIncrement);
  r.field("message_reporter_id", rec.MessageReporterID);
  r.field("message_reporter_increment", rec.MessageReporterIncrement);
  r.field("message_type", rec.MessageType);
  r.field("stage", rec.Stage);
  r.field("kaid", rec.KAID);
  if (!r.ok()) return fail(r.error());
  return rec;
}

asio::awaitable<void> Server::HealthHandler(http::Request&, http::ResponseWriter& w) {
  http::writeJSON(w, 200, R"({"status":"ok"})");
  co_return;
}

asio::awaitable<void> Server::TokenHandler(http::Request& req, http::ResponseWriter& w) {
  auto tr = decodeTokenRequest(req.body);
  // A control character in either text is a malformed request, not a refused one: a NUL would
  // end the text early for a C-string reader, after our checks had seen all of it.
  if (!tr || auth::ContainsControlCharacter(tr->Username) ||
      auth::ContainsControlCharacter(tr->SitePath)) {
    sendError(w, 400, kErrCodeInvalidParams, "Invalid request format");
    co_return;
  }
  if (tr->Username.empty()) {
    sendError(w, 400, kErrCodeInvalidParams, "Username is required");
    co_return;
  }
  if (tr->SitePath.empty()) {
    sendError(w, 400, kErrCodeInvalidParams, "SitePath is required");
    co_return;
  }
  if (!auth) {
    sendError(w, 500, kErrCodeInternalError, "Failed to generate token");
    co_return;
  }
  auto token = auth->GenerateToken(tr->Username, tr->SitePath);
  if (!token) {
    logger::Log().errorf("Failed to generate token: {}", logText(token.error().text()));
    sendError(w, 500, kErrCodeInternalError, "Failed to generate token");
    co_return;
  }
  sendSuccess(w, TokenResponse{*token}.toJSON());
}

asio::awaitable<void> Server::RPCHandler(http::Request& req, http::ResponseWriter& w) {
  // The command policy first: the record it admits is what the agent receives.
  agent::RPCRequest rpc;
  agent::Refusal refused = agent::DecodeRPCRequest(req.body, rpc);
  if (!refused) refused = agent::AuthorizeRPCRequest(rpc, auth::ClaimsFromContext(*req.ctx));
  if (refused) {
    http::writePlainError(w, refused.status, refused.message);
    co_return;
  }
  if (!agent) {
    logger::Log().errorf("Failed to execute command: {}", "no agent client");
    sendError(w, 500, kErrCodeAgentError, "Failed to execute command");
    co_return;
  }
  auto reply =
      co_await agent->ExecuteCommand(req.ctx, std::move(rpc.Command), std::move(rpc.Params));
  if (!reply) {
    // No agent connection free in time is load, not a fault of the service: a warning, which
    // stays out of the error reports however often it comes.
    if (is(reply.error(), agent::ErrNoFreeConnection)) {
      logger::Log().warnf("Failed to execute command: {}", logText(reply.error().text()));
    } else {
      logger::Log().errorf("Failed to execute command: {}", logText(reply.error().text()));
    }
    sendError(w, 500, kErrCodeAgentError, "Failed to execute command");
    co_return;
  }
  if (!reply->has_value()) {
    sendResponse(w, "null");
    co_return;
  }
  // Written again from the decoded form: keys sorted at every level, numbers as doubles.
  json::Writer out;
  out.reserve(kUsualReplyBytes);
  out.value(json::Value(std::move(**reply)));
  sendResponse(w, out.str());
}

asio::awaitable<void> Server::MQTTPublishHandler(http::Request& req, http::ResponseWriter& w) {
  auto rec = decodeStatusRecord(req.body);
  if (!rec) {
    sendError(w, 400, kErrCodeInvalidParams, "Invalid request body");
    co_return;
  }
  Error err = mqttPublisher ? mqttPublisher->Publish(*rec) : newError("no MQTT publisher");
  if (err) {
    logger::Log().warnf("MQTT publish failed: {}", logText(err.text()));
    sendError(w, 500, kErrCodeInternalError, "Failed to publish message");
    co_return;
  }
  http::writeJSON(w, 200, R"({"status":"ok"})");
}

}  // namespace kap::api
