// The answer as it goes on the wire: the handler's answer collected whole, then the status
// line, the handler's fields and the fields the server owns (Content-Type when missing,
// Content-Length, the Date header cached per second and thread, Connection).
//
//   BufferedWriter writer(body, fields);       // what the handler writes lands in `body`, `fields`
//   co_await handler(req, writer);
//   auto bufs = answerBuffers(out, writer, keepAlive, isHead, version);  // head in `out`
//   std::string_view bye = refusal(out, body, 408, "request timeout", isHead);
//   std::string_view bad = kBadRequestRefusal;  // a head that could not be parsed
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <string>
#include <string_view>

#include "common/http/http.h"

namespace kap::http::detail {

// Collects the whole answer; the session serializes it once the handler is done.
class BufferedWriter final : public ResponseWriter {
 public:
  // Both are the connection's, reused from one answer to the next: cleared here.
  BufferedWriter(std::string& body, Headers& headers) : headers_(headers), body_(body) {
    body_.clear();
    headers_.clear();
  }
  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    // Out-of-range codes would produce a malformed status line.
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }
  void write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    body_.append(bytes);
  }
  int status() const override { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers& headers_;
  int status_ = 0;
  std::string& body_;
};

// The answer collected in `writer`, ready to send: its head goes into `out` (status line, the
// handler's fields, then the ones the server owns), followed by the body unless there is none. A
// small body is copied into `out` behind the head, and the second buffer is then empty.
std::array<asio::const_buffer, 2> answerBuffers(std::string& out, const BufferedWriter& writer,
                                                bool keepAlive, bool isHead, int version);

// A refusal of the server's own, whole in `out`: the plain-text form of the router's, and the
// connection ends after it. A non-empty `retryAfter` is sent as the Retry-After field.
std::string_view refusal(std::string& out, std::string& body, int status, std::string_view message,
                         bool isHead, std::string_view retryAfter = {});

// The refusals of a request head that could not be parsed: one whose fields outgrew the parser's
// room, and any other malformed one. Fixed bytes, without Date or Content-Length; the connection
// ends after them.
inline constexpr std::string_view kHeadTooLargeRefusal =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n\r\n"
    "431 Request Header Fields Too Large\n";
inline constexpr std::string_view kBadRequestRefusal =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n\r\n"
    "400 Bad Request\n";

}  // namespace kap::http::detail
