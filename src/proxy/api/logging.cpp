#include "proxy/api/logging.h"

#include <chrono>
#include <string>

#include "common/base/strfmt.h"
#include "common/logger/logger.h"
#include "proxy/api/server.h"

namespace kap::api {

namespace asio = boost::asio;

namespace {

// Passes every call on and keeps the first status and a copy of the body for the log line.
class CapturingWriter final : public http::ResponseWriter {
 public:
  explicit CapturingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.writeHeader(status);
  }
  void write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
    inner_.write(bytes);
  }
  int status() const override { return inner_.status(); }

  int capturedStatus() const { return status_; }
  const std::string& capturedBody() const { return body_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

std::string maskTokens(std::string_view json) {
  static constexpr std::string_view kKey = "\"token\":\"";
  std::string out;
  out.reserve(json.size());
  size_t pos = 0;
  for (;;) {
    const size_t at = json.find(kKey, pos);
    if (at == std::string_view::npos) break;
    const size_t valueStart = at + kKey.size();
    // The value ends at the first quote that no backslash escapes.
    size_t end = valueStart;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    out.append(json.substr(pos, valueStart - pos));
    out.append(kTokenMask);
    pos = std::min(end, json.size());
  }
  out.append(json.substr(pos));
  return out;
}

http::Handler RequestResponseLogger(http::Handler next) {
  return [next = std::move(next)](http::Request& req,
                                  http::ResponseWriter& w) -> asio::awaitable<void> {
    logger::Logger& log = logger::Log();
    // Nothing to write: no capture, no formatting.
    if (!log.enabled(logger::Level::Debug)) {
      co_await next(req, w);
      co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    // A request answered on its head alone never had its body read: say so rather than show it
    // as empty.
    log.debugf("HTTP request: method={} url={} body={}", logText(req.method), logText(req.target),
               req.bodyUnread ? std::string(kBodyNotRead) : logText(req.body));
    CapturingWriter cw(w);
    co_await next(req, cw);
    const auto took = std::chrono::steady_clock::now() - start;
    // An issued token never reaches the log.
    const bool issuesTokens = req.method == "POST" && req.path == "/api/v1/token";
    const std::string body = issuesTokens ? maskTokens(cw.capturedBody()) : cw.capturedBody();
    log.debugf("HTTP response: method={} url={} status={} duration={} body={}", logText(req.method),
               logText(req.target), cw.capturedStatus(),
               durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(took)),
               logText(body));
  };
}

}  // namespace kap::api
