// The handler shape shared by the router, the guards and the handlers: a request record, a
// response writer and a coroutine handler.
//
//   Handler h = [](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
//     w.header().set("Content-Type", "application/json");
//     w.writeHeader(200);
//     w.write("{\"status\":\"ok\"}\n");
//     co_return;
//   };
//   Guard g = [](Handler next) -> Handler { return [next](Request& r, ResponseWriter& w)
//       -> asio::awaitable<void> { co_await next(r, w); }; };
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/context.h"

namespace kap::http {

namespace asio = boost::asio;

// Header fields with case-insensitive names; a name may repeat. `clear` keeps the fields' storage,
// so a connection that reuses one set of headers request after request does not allocate anew.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { count_ = 0; }
  void reserve(size_t n) { fields_.reserve(n); }
  std::vector<std::string> values(std::string_view name) const;
  std::span<const Field> all() const { return {fields_.data(), count_}; }

 private:
  // The fields in use are the first count_; the rest keep their storage for the next ones.
  std::vector<Field> fields_;
  size_t count_ = 0;
};

struct Request {
  std::string method;  // the method word as sent
  std::string target;  // the request target as sent (path and query)
  std::string path;    // the path part of the target as sent (escapes kept); "/" when empty
  Headers headers;
  std::string body;  // the whole body, already read
  // Set when the request was answered on its head alone (no route, a refused credential) and
  // its body was never read: `body` is empty whatever the caller sent.
  bool bodyUnread = false;
  ContextPtr ctx;  // never null
  std::string remoteAddr;
  // What the admission matched the head to (its route), for the handler to use rather than look
  // it up again; null when there was no admission or it matched nothing.
  const void* admittedTo = nullptr;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first status written wins; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes; writes status 200 first when no status was written.
  virtual void write(std::string_view bytes) = 0;
  // 0 until a status is written.
  virtual int status() const = 0;
};

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
using Guard = std::function<Handler(Handler)>;
// Decides on a request's head, before a byte of its body is read, whether the body is worth
// reading: false when the answer cannot depend on it (no route for it, a credential its route's
// guard refuses). The handler then runs on the head alone (Request::bodyUnread) and refuses it.
// May leave what it learnt in `head.ctx` (the claims of a bearer token) for the guard to find, and
// what it matched the head to in `head.admittedTo`.
using Admission = std::function<bool(Request& head)>;

// The plain-text rejection: drops Content-Length, sets Content-Type "text/plain; charset=utf-8"
// and X-Content-Type-Options "nosniff", writes `status`, then `message` and one line feed.
void writePlainError(ResponseWriter& w, int status, std::string_view message);

// Writes `json` (one JSON value, without the line feed) as the whole answer: Content-Type
// "application/json" (replacing any earlier value), `status`, the text and one line feed.
void writeJSON(ResponseWriter& w, int status, std::string_view json);

}  // namespace kap::http
