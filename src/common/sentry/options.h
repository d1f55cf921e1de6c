// The settings of one Sentry client: where reports go, what every report says about this service,
// and the limits of the sending queue. A plain record with its defaults: no source of its own.
//
//   sentry::Options opts{.dsn = dsn, .environment = "production", .serverName = host,
//                        .release = version};
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kap::sentry {

struct Options {
  std::string dsn;
  std::string environment;
  std::string serverName;
  std::string release;
  bool attachStacktrace = true;
  // Events waiting to be sent; more are dropped.
  size_t queueSize = 100;
  // Upper bound for one delivery attempt.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // For an https DSN: a PEM file of the certificate authorities to trust in place of the system's
  // store. Empty (the default) uses the system's, where SSL_CERT_FILE and SSL_CERT_DIR apply.
  std::string caFile;
};

}  // namespace kap::sentry
