/*
 * Splits a DSN into its parts and builds from them the two strings a post needs, the endpoint URL
 * and the auth header value. ParseDsn works through scheme, authority and path and returns at the
 * first fault, with a fixed text that quotes none of the input. The Dsn methods only join the
 * parts and check nothing again, so they count on a Dsn that ParseDsn accepted.
 */
#include "common/sentry/dsn.h"

#include <fmt/format.h>

#include <charconv>

#include "common/base/text.h"

namespace kap::sentry {

Error dsnError(std::string_view what) { return newError(fmt::format("invalid DSN: {}", what)); }

Result<Dsn> ParseDsn(std::string_view s) {
  Dsn d;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail(dsnError("missing scheme"));
  d.scheme = lowerASCII(s.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return fail(dsnError("unsupported scheme"));
  std::string_view rest = s.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return fail(dsnError("query and fragment are not allowed"));
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last "@" divides key from host, so an earlier one stays in the user part.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return fail(dsnError("missing public key"));
  std::string_view user = authority.substr(0, at);
  std::string_view host = authority.substr(at + 1);
  size_t colon = user.find(':');
  d.publicKey = user.substr(0, colon);
  if (colon != std::string_view::npos) d.secretKey = user.substr(colon + 1);
  if (d.publicKey.empty()) return fail(dsnError("missing public key"));
  if (host.empty()) return fail(dsnError("missing host"));
  // The port, when given, follows the last colon outside an IPv6 literal.
  size_t portColon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // In "[::1]:9000" the last colon follows the bracket and starts a port; in "[::1]" it lies
  // inside the literal, so there is none.
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket)) {
    std::string_view port = host.substr(portColon + 1);
    int p = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    // The digit test is needed besides from_chars, which would read "80x" as 80 and stop without
    // an error.
    if (!allDigitsASCII(port) || r.ec != std::errc() || p < 1 || p > 65535) {
      return fail(dsnError("invalid port"));
    }
    if (portColon == 0) return fail(dsnError("missing host"));
  }
  d.host = host;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes gone, "/a/b/42" gives project "42" and path "/a/b"; plain "/42" gives an
  // empty path.
  size_t last = path.rfind('/');
  std::string_view project =
      last == std::string_view::npos ? std::string_view() : path.substr(last + 1);
  if (project.empty()) return fail(dsnError("missing project id"));
  if (!allDigitsASCII(project)) return fail(dsnError("project id must be a number"));
  d.projectId = project;
  d.path = path.substr(0, last);
  return d;
}

// The host still carries its port, so none is added here.
std::string Dsn::envelopeUrl() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, projectId);
}

std::string Dsn::authHeader(std::string_view clientName) const {
  std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}",
                              clientName, publicKey);
  if (!secretKey.empty()) h += fmt::format(", sentry_secret={}", secretKey);
  return h;
}

}  // namespace kap::sentry
