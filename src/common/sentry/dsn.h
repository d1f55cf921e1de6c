// A Sentry DSN taken apart: where the project's envelope endpoint is and the key that signs
// each post.
//
//   auto dsn = sentry::ParseDsn("https://key@o1.example.org/42");
//   dsn->envelopeUrl();  // "https://o1.example.org/api/42/envelope/"
#pragma once

#include <string>
#include <string_view>

#include "common/base/errors.h"

namespace kap::sentry {

// {scheme}://{publicKey}[:{secretKey}]@{host}[:{port}]{path}/{projectId}
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secretKey;
  std::string host;  // with ":port" when one was given
  std::string path;  // "" or "/prefix", without a trailing slash
  std::string projectId;

  // {scheme}://{host}{path}/api/{projectId}/envelope/
  std::string envelopeUrl() const;
  // The X-Sentry-Auth header value.
  std::string authHeader(std::string_view clientName) const;
};

// Parses a DSN. Error texts describe the fault but never repeat the DSN (it holds a key).
Result<Dsn> ParseDsn(std::string_view dsn);

// "invalid DSN: {what}". The client words a DSN whose endpoint cannot be used the same way.
Error dsnError(std::string_view what);

}  // namespace kap::sentry
