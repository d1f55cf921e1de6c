// The Sentry client's HTTP/1.1 transport: one POST per connection, plain or over TLS, run on the
// caller's thread with a deadline and an abort flag.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/errors.h"

namespace kap::sentry {

// Where envelopes go, taken apart from an http or https URL.
struct Target {
  bool tls = false;
  std::string host;        // name or address, without the brackets of an IPv6 literal
  bool ipLiteral = false;  // host is an IPv4 or IPv6 address
  std::string port;        // always set: the URL's, or 80 / 443
  std::string authority;   // the Host header: host as written, with ":port" when one was given
  std::string path;        // the request target
};

// Splits an http(s) URL; the error names what is wrong but never repeats the URL.
Result<Target> parseTarget(std::string_view url);

struct PostResult {
  // An answer arrived: its status line and headers, and its body up to the end or the cap.
  bool completed = false;
  unsigned status = 0;
  std::string retryAfter;  // the Retry-After header, "" when absent
  std::string rateLimits;  // the X-Sentry-Rate-Limits header, "" when absent
};

class Transport {
 public:
  // For https, `caFile` names a PEM file of the certificate authorities to trust in place of the
  // system's; when empty the system's store is used (SSL_CERT_FILE and SSL_CERT_DIR apply).
  static Result<std::unique_ptr<Transport>> create(Target target, const std::string& caFile);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Posts one envelope and reads the answer. The exchange gets `timeout` in all, of which at most
  // min(timeout, 5 s) for finding and connecting to the host; setting `abort` ends it within about
  // 50 ms. Blocks the calling thread.
  PostResult postEnvelope(std::string body, std::string_view auth, std::string_view userAgent,
                          std::chrono::milliseconds timeout, const std::atomic<bool>& abort);

 private:
  struct Impl;
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kap::sentry
