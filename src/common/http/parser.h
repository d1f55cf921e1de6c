// The server's HTTP/1.1 request parser: fills a Request straight from Beast's parser callbacks
// and refuses, before any body byte is read, a head whose framing cannot be trusted or whose
// declared body is larger than allowed.
//
//   Request req;
//   RequestParser p(req, 1 << 20);              // a fresh parser for every request
//   p.put(buffer, ec);                          // as any Beast parser
//   if (ec && p.refusal) answer(p.refusal);     // 400, 413 or 501, then close the connection
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>

#include "common/http/http.h"

namespace kap::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;

  // `maxBodyBytes`: a declared length above it is refused with the head; a chunked body is
  // refused as soon as its chunks add up to more.
  RequestParser(Request& r, uint64_t maxBodyBytes);

  int version = 11;
  bool expectContinue = false;
  // Set once the head passed every check: from then on an error belongs to the body.
  bool headAccepted = false;
  // The status that refuses a head on the server's own terms (400 for Host or framing faults,
  // 413 for a declared length over the limit, 501 for an unknown transfer coding); 0 when the
  // head was not refused that way. The parser's error is set too.
  int refusal = 0;
  // An HTTP/1.0 request framed with Transfer-Encoding: answered when well framed, but its framing
  // is not trusted for a next request on the connection.
  bool closeAfterAnswer = false;

  // From now on the body's bytes are parsed (for their framing and the limit) and dropped.
  void discardBody() { discard_ = true; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int ver,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>& len, error_code&) override;
  size_t on_body_impl(string_view b, error_code&) override;
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view b, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& req_;
  uint64_t maxBody_;
  // What the head said about its framing, judged once it is complete.
  unsigned hostFields_ = 0;  // counted up to 2
  bool transferEncoding_ = false;
  bool unknownCoding_ = false;
  unsigned chunkedCodings_ = 0;  // counted up to 2
  bool chunkedLast_ = false;
  bool contentLength_ = false;
  bool discard_ = false;
};

}  // namespace kap::http
