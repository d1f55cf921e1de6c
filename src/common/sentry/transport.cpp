/*
 * Sends envelopes as single HTTP POSTs. parseTarget splits the URL into a Target, create builds a
 * Transport from it with a TLS context where needed, and postEnvelope finds the host's endpoints,
 * builds the request and hands both to drive. That function runs the exchange coroutine on an
 * io_context private to the call, in slices of 50 ms, and closes the socket on an abort or a
 * missed deadline. Once a Transport exists, a failed post gives no reason: it returns a default
 * PostResult with `completed` false.
 */
#include "common/sentry/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/base/text.h"

namespace kap::sentry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How often a running exchange looks at the abort flag and its deadlines.
constexpr auto kPoll = std::chrono::milliseconds(50);
constexpr auto kMaxConnectTime = std::chrono::seconds(5);
// The answer's body only has to be got out of the way; a server that sends more is not read on.
constexpr size_t kBodyCap = 64 * 1024;
// Interim (1xx) answers skipped before the final one; more is a broken server.
constexpr int kMaxInterim = 8;

// Text that can stand in a request line or a Host header: no spaces, no control characters.
bool plainToken(std::string_view s) {
  // Taking the byte as unsigned char keeps values from 0x80 up from comparing as negative; they
  // pass.
  return !s.empty() &&
         std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// A header value must not end the header early or smuggle another one in.
bool safeHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Both are points in time, not durations, so time spent on the lookup shortens what is left for
// connecting.
struct Deadlines {
  Clock::time_point connectBy;
  Clock::time_point finishBy;
};

// Resolves a host name on a thread of its own so that a slow resolver cannot hold the caller past
// its deadline or an abort: the caller stops waiting and the thread finishes alone.
std::optional<std::vector<tcp::endpoint>> lookup(const std::string& host, const std::string& port,
                                                 Clock::time_point by,
                                                 const std::atomic<bool>& abort) {
  // Owned jointly by the caller and the detached thread, so it lives until the later of the two is
  // done. The thread also has its own copies of host and port, since the caller may have returned
  // long before it ends.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<tcp::endpoint> endpoints;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, host, port] {
      std::vector<tcp::endpoint> found;
      try {
        asio::io_context ioc;
        tcp::resolver resolver(ioc);
        boost::system::error_code ec;
        auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
        if (!ec) {
          for (const auto& r : results) found.push_back(r.endpoint());
        }
      } catch (const std::exception&) {
        found.clear();
      }
      // A failed lookup is published too, as an empty list, so the caller stops waiting at once
      // rather than at its deadline.
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->endpoints = std::move(found);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started, which counts as a failed lookup.
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(shared->mu);
  // `done` is looked at before the deadline, so a result that is already there is still used when
  // time has just run out.
  while (!shared->done) {
    if (abort || Clock::now() >= by) return std::nullopt;
    // Nothing signals the condition variable on an abort, so the wait is cut into 50 ms slices to
    // look at the flag.
    shared->cv.wait_for(lock, kPoll);
  }
  if (shared->endpoints.empty()) return std::nullopt;
  return std::move(shared->endpoints);
}

// Written by the coroutine and its completion handler, read by drive. They run on the same thread,
// inside or between calls of run_for, so no lock is needed.
struct Progress {
  bool connected = false;
  bool finished = false;
};

// The steps of one post: connect, handshake when the stream is not plain TCP, write, read the
// answer. Errors land in `ec` instead of being thrown, so each step must check it before the next
// one starts. `out` is assigned only at the very end, which is why an early co_return leaves the
// default, failed result.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const std::vector<tcp::endpoint>& endpoints,
                               const http::request<http::string_body>& req, Progress& progress,
                               PostResult& out) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, token);
  if (ec) co_return;
  // Set before the TLS handshake, so the handshake is bound by finishBy and not by the shorter
  // connectBy.
  progress.connected = true;
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    co_await stream.async_handshake(asio::ssl::stream_base::client, token);
    if (ec) co_return;
  }
  co_await http::async_write(stream, req, token);
  if (ec) co_return;

  // Lives outside the loop because a read may pull in bytes of the next answer behind an interim
  // one; the parser is made anew, as it handles a single message.
  beast::flat_buffer buffer;
  for (int interim = 0;; ++interim) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the body is capped below by reading less of it
    co_await http::async_read_header(stream, buffer, parser, token);
    if (ec) co_return;
    unsigned status = parser.get().result_int();
    // 101 is taken as a final answer. Counting from 0 allows eight interim answers; a ninth ends
    // the exchange without a result.
    if (status >= 100 && status < 200 && status != 101) {
      // "100 Continue" and the like carry no body; the final answer follows.
      if (interim >= kMaxInterim) co_return;
      continue;
    }
    PostResult got;
    got.status = status;
    for (const auto& field : parser.get()) {
      // The last of repeated headers wins.
      std::string name = lowerASCII(field.name_string());
      if (name == "retry-after") got.retryAfter = field.value();
      if (name == "x-sentry-rate-limits") got.rateLimits = field.value();
    }
    char chunk[16 * 1024];
    size_t total = 0;
    // The cap is checked before each read, so the last one may pass it by less than one 16 KiB
    // chunk.
    while (!parser.is_done() && total < kBodyCap) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      co_await http::async_read(stream, buffer, parser, token);
      // need_buffer only says that the chunk is full while more body follows; the next round
      // offers the chunk again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return;
      // After the read, `size` is the space left in the chunk: 6384 left of 16384 means 10000
      // bytes were read.
      total += sizeof chunk - parser.get().body().size;
    }
    got.completed = true;
    out = std::move(got);
    co_return;
  }
}

// Runs the exchange on `ioc`, closing the socket once `abort` is set or a deadline passes so that
// whatever step is waiting ends at once.
template <class Stream>
PostResult drive(asio::io_context& ioc, Stream& stream, const std::vector<tcp::endpoint>& endpoints,
                 const http::request<http::string_body>& req, Deadlines deadlines,
                 const std::atomic<bool>& abort) {
  PostResult out;
  Progress progress;
  // Runs whether the coroutine returned or threw; after a throw the result is reset to a failed
  // one.
  asio::co_spawn(ioc, exchange(stream, endpoints, req, progress, out), [&](std::exception_ptr e) {
    progress.finished = true;
    if (e) out = PostResult{};
  });
  bool cut = false;
  // Goes on after a cut until the coroutine has ended, because the coroutine holds references to
  // `progress` and `out` on this stack frame.
  while (!progress.finished) {
    ioc.run_for(kPoll);
    // A stopped context has no work left and run_for would return at once, so looping on would
    // only spin.
    if (progress.finished || ioc.stopped()) break;
    auto now = Clock::now();
    if (!cut && (abort || now >= deadlines.finishBy ||
                 (!progress.connected && now >= deadlines.connectBy))) {
      // Closing makes the pending step fail, which lets the coroutine run to its end; the flag
      // keeps this to one close.
      cut = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
    }
  }
  // An exchange that was cut counts as failed even if its answer was completed in the same moment.
  if (!progress.finished || cut) return PostResult{};
  return out;
}

}  // namespace

// Takes the URL apart with views and copies the pieces into the Target at the end, so the result
// does not depend on `url`. The port is normalised but the authority stays as written: with
// "relay:0443" the port is "443" and the Host header still says "relay:0443". Without a slash the
// path is "/".
Result<Target> parseTarget(std::string_view url) {
  Target t;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail(newError("missing scheme"));
  std::string scheme = lowerASCII(url.substr(0, sep));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return fail(newError("unsupported scheme"));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(newError("invalid host"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(newError("invalid host"));
      hasPort = true;
      port = after.substr(1);
    }
    // Brackets may hold only an IPv6 address; a name inside them is refused.
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail(newError("invalid host"));
    t.ipLiteral = true;
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      hasPort = true;
      port = authority.substr(colon + 1);
    }
    // User information is refused: "u@h" by the '@' here, "u:p@h" because "p@h" is no port.
    if (!plainToken(host) || host.find_first_of("[]@") != std::string_view::npos) {
      return fail(newError("invalid host"));
    }
    boost::system::error_code ec;
    // A failed parse is no error here; it means the host is a name that needs a lookup.
    asio::ip::make_address_v4(std::string(host), ec);
    t.ipLiteral = !ec;
  }
  if (hasPort) {
    unsigned p = 0;
    // The end pointer must reach the end of the text, which refuses "80x"; "70000" parses and is
    // caught by the range.
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 1 ||
        p > 65535) {
      return fail(newError("invalid port"));
    }
    t.port = std::to_string(p);
  } else {
    t.port = t.tls ? "443" : "80";
  }
  // The path goes into the request line as it is, where a space or line break would end it early.
  if (!plainToken(path)) return fail(newError("invalid path"));
  t.host = host;
  t.authority = authority;
  t.path = path;
  return t;
}

// `tls` is filled exactly when target.tls is set; postEnvelope dereferences it on that ground.
struct Transport::Impl {
  Target target;
  std::optional<asio::ssl::context> tls;
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::create(Target target, const std::string& caFile) {
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(target);
  if (impl->target.tls) {
    try {
      impl->tls.emplace(asio::ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
      return fail(newError(fmt::format("cannot set up TLS: {}", e.code().message())));
    }
    if (SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION) != 1) {
      return fail(newError("cannot set up TLS: minimum version refused"));
    }
    boost::system::error_code ec;
    // One error code runs through both steps: certificates are loaded only if the verify mode was
    // set, and either failure ends in the error below.
    impl->tls->set_verify_mode(asio::ssl::verify_peer, ec);
    if (!ec) {
      if (caFile.empty()) {
        impl->tls->set_default_verify_paths(ec);
      } else {
        impl->tls->load_verify_file(caFile, ec);
      }
    }
    if (ec) {
      return fail(newError(fmt::format("cannot load trusted certificates: {}", ec.message())));
    }
  }
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

PostResult Transport::postEnvelope(std::string body, std::string_view auth,
                                   std::string_view userAgent, std::chrono::milliseconds timeout,
                                   const std::atomic<bool>& abort) {
  const Target& t = impl_->target;
  if (abort || !safeHeaderValue(auth) || !safeHeaderValue(userAgent)) return {};
  auto start = Clock::now();
  // With a timeout of 30 s, connecting must be done after 5 s and everything after 30 s; with 2 s
  // both limits fall at 2 s.
  Deadlines deadlines{start + std::min<Clock::duration>(timeout, kMaxConnectTime), start + timeout};
  try {
    std::vector<tcp::endpoint> endpoints;
    if (t.ipLiteral) {
      // parseTarget writes the port as digits from 1 to 65535, which fit a uint16_t.
      uint16_t port = 0;
      std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
      endpoints.emplace_back(asio::ip::make_address(t.host), port);
    } else {
      auto found = lookup(t.host, t.port, deadlines.connectBy, abort);
      if (!found) return {};
      endpoints = std::move(*found);
    }

    http::request<http::string_body> req{http::verb::post, t.path, 11};
    req.set(http::field::host, t.authority);
    req.set(http::field::content_type, "application/x-sentry-envelope");
    req.set("X-Sentry-Auth", auth);
    req.set(http::field::user_agent, userAgent);
    req.set(http::field::connection, "close");
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it must come after the body is in place.
    req.prepare_payload();

    // The context outlives the stream declared after it.
    asio::io_context ioc(1);
    if (!t.tls) {
      beast::tcp_stream stream(ioc);
      return drive(ioc, stream, endpoints, req, deadlines, abort);
    }
    beast::ssl_stream<beast::tcp_stream> stream(ioc, *impl_->tls);
    SSL* ssl = stream.native_handle();
    // Server name indication is for host names only, never for addresses.
    if (!t.ipLiteral && SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1) return {};
    // verify_peer by itself checks only the certificate chain. The expected name or address must
    // be set before the handshake, or a certificate issued for another host would pass; if it
    // cannot be set, nothing is sent.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int named = t.ipLiteral ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
    if (named != 1) return {};
    return drive(ioc, stream, endpoints, req, deadlines, abort);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kap::sentry
