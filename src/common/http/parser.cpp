#include "common/http/parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "common/base/text.h"

namespace kap::http {
namespace {

namespace bhttp = boost::beast::http;

// Request heads may be large (long bearer tokens), but not unbounded.
constexpr uint32_t kHeaderLimit = 1u << 20;
// A Content-Length is only a hint for how much to reserve: never trust it with more.
constexpr uint64_t kMaxBodyReserve = 1u << 20;
// Room for the header fields of a usual request, made once instead of growing field by field.
constexpr size_t kUsualFieldCount = 8;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RequestParser::RequestParser(Request& r, uint64_t maxBodyBytes) : req_(r), maxBody_(maxBodyBytes) {
  header_limit(kHeaderLimit);
  // No limit until the head is complete: a declared length is judged there, after the framing.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int ver,
                                    error_code&) {
  setText(req_.method, {method.data(), method.size()});
  setText(req_.target, {target.data(), target.size()});
  version = ver;
}

void RequestParser::on_field_impl(field f, string_view name, string_view value, error_code&) {
  switch (f) {
    case field::expect:
      if (equalFoldASCII(value, "100-continue")) expectContinue = true;
      break;
    case field::host:
      hostFields_ = std::min(hostFields_ + 1, 2u);
      break;
    case field::content_length:
      contentLength_ = true;
      break;
    case field::transfer_encoding: {
      // The codings of every Transfer-Encoding field, in order; blank list elements are skipped.
      transferEncoding_ = true;
      std::string_view rest(value.data(), value.size());
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view coding = trimBlanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (coding.empty()) continue;
        if (equalFoldASCII(coding, "chunked")) {
          chunkedCodings_ = std::min(chunkedCodings_ + 1, 2u);
          chunkedLast_ = true;
        } else {
          unknownCoding_ = true;
          chunkedLast_ = false;
        }
      }
      break;
    }
    default:
      break;
  }
  if (req_.headers.all().empty()) req_.headers.reserve(kUsualFieldCount);
  req_.headers.add(std::string_view(name.data(), name.size()),
                   std::string_view(value.data(), value.size()));
}

// The body's length must be certain before a byte of it is read: a coding we cannot undo, a
// chunked coding that is not the last one, or two ways of telling the length would leave the
// next request's start open to interpretation.
void RequestParser::on_header_impl(error_code& ec) {
  auto refuse = [&](int status, bhttp::error e) {
    refusal = status;
    ec = e;
  };
  if (hostFields_ > 1 || (hostFields_ == 0 && version >= 11)) {
    return refuse(400, bhttp::error::bad_field);
  }
  if (transferEncoding_) {
    if (contentLength_) return refuse(400, bhttp::error::bad_transfer_encoding);
    if (unknownCoding_) return refuse(501, bhttp::error::bad_transfer_encoding);
    if (chunkedCodings_ != 1 || !chunkedLast_) {
      return refuse(400, bhttp::error::bad_transfer_encoding);
    }
  }
  if (auto len = content_length(); len && *len > maxBody_) {
    return refuse(413, bhttp::error::body_limit);
  }
  // A message framed by a coding HTTP/1.0 does not know may have been framed differently by
  // something in between: its end is not trusted as the start of another request.
  if (transferEncoding_ && version < 11) closeAfterAnswer = true;
  // Chunks are counted against the limit as their sizes arrive.
  body_limit(maxBody_);
  headAccepted = true;
}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& len, error_code&) {
  if (len && !discard_) req_.body.reserve(static_cast<size_t>(std::min(*len, kMaxBodyReserve)));
}

size_t RequestParser::on_body_impl(string_view b, error_code&) {
  if (discard_) return b.size();
  req_.body.append(b.data(), b.size());
  return b.size();
}

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view b, error_code&) {
  if (discard_) return b.size();
  // Grows as a string would, but never past the limit, which the chunks cannot exceed.
  const size_t need = req_.body.size() + b.size();
  if (need > req_.body.capacity()) {
    const uint64_t doubled = std::max<uint64_t>(need, 2 * uint64_t{req_.body.capacity()});
    req_.body.reserve(static_cast<size_t>(std::min(doubled, std::max<uint64_t>(need, maxBody_))));
  }
  req_.body.append(b.data(), b.size());
  return b.size();
}

}  // namespace kap::http
