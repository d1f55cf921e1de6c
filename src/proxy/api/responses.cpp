/*
 * Builds the API's JSON answers member by member and sends them through http::writeJSON. The error
 * and success senders fill an envelope struct, turn it into text and send that with its status;
 * sendResponse sends the caller's JSON with no envelope around it.
 */
#include "proxy/api/responses.h"

#include "common/http/http.h"
#include "common/json/json.h"
#include "proxy/api/server.h"

namespace kap::api {

std::string ErrorResponse::toJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("status");
  w.string(Status);
  w.key("error");
  w.beginObject();
  w.key("code");
  w.string(Error.Code);
  w.key("message");
  w.string(Error.Message);
  if (!Error.RequestID.empty()) {
    w.key("request_id");
    w.string(Error.RequestID);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

std::string SuccessResponse::toJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("status");
  w.string(Status);
  w.key("data");
  // Inserted as it stands, not quoted as a string, so Data must already be one valid JSON value:
  // {"token":"t"} gives {"status":"success","data":{"token":"t"}}.
  w.raw(Data);
  w.endObject();
  return w.take();
}

std::string TokenResponse::toJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("token");
  w.string(Token);
  w.endObject();
  return w.take();
}

void Server::sendError(http::ResponseWriter& w, int status, std::string_view code,
                       std::string_view message) {
  ErrorResponse e;
  e.Error.Code = code;
  e.Error.Message = message;
  http::writeJSON(w, status, e.toJSON());
}

void Server::sendSuccess(http::ResponseWriter& w, std::string_view dataJSON) {
  SuccessResponse s;
  s.Data = dataJSON;
  http::writeJSON(w, 200, s.toJSON());
}

void Server::sendResponse(http::ResponseWriter& w, std::string_view json) {
  http::writeJSON(w, 200, json);
}

}  // namespace kap::api
