#include "common/http/response_head.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/base/text.h"

namespace kap::http::detail {
namespace {

// The whole status line of the statuses the service uses and other common ones; empty for the
// rest, whose line is put together from the number and the generic phrase.
std::string_view statusLine(int status) {
  switch (status) {
    case 100:
      return "HTTP/1.1 100 Continue\r\n";
    case 101:
      return "HTTP/1.1 101 Switching Protocols\r\n";
    case 200:
      return "HTTP/1.1 200 OK\r\n";
    case 201:
      return "HTTP/1.1 201 Created\r\n";
    case 202:
      return "HTTP/1.1 202 Accepted\r\n";
    case 204:
      return "HTTP/1.1 204 No Content\r\n";
    case 206:
      return "HTTP/1.1 206 Partial Content\r\n";
    case 301:
      return "HTTP/1.1 301 Moved Permanently\r\n";
    case 302:
      return "HTTP/1.1 302 Found\r\n";
    case 303:
      return "HTTP/1.1 303 See Other\r\n";
    case 304:
      return "HTTP/1.1 304 Not Modified\r\n";
    case 307:
      return "HTTP/1.1 307 Temporary Redirect\r\n";
    case 308:
      return "HTTP/1.1 308 Permanent Redirect\r\n";
    case 400:
      return "HTTP/1.1 400 Bad Request\r\n";
    case 401:
      return "HTTP/1.1 401 Unauthorized\r\n";
    case 403:
      return "HTTP/1.1 403 Forbidden\r\n";
    case 404:
      return "HTTP/1.1 404 Not Found\r\n";
    case 405:
      return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 408:
      return "HTTP/1.1 408 Request Timeout\r\n";
    case 409:
      return "HTTP/1.1 409 Conflict\r\n";
    case 411:
      return "HTTP/1.1 411 Length Required\r\n";
    case 413:
      return "HTTP/1.1 413 Request Entity Too Large\r\n";
    case 415:
      return "HTTP/1.1 415 Unsupported Media Type\r\n";
    case 422:
      return "HTTP/1.1 422 Unprocessable Entity\r\n";
    case 429:
      return "HTTP/1.1 429 Too Many Requests\r\n";
    case 431:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case 500:
      return "HTTP/1.1 500 Internal Server Error\r\n";
    case 501:
      return "HTTP/1.1 501 Not Implemented\r\n";
    case 502:
      return "HTTP/1.1 502 Bad Gateway\r\n";
    case 503:
      return "HTTP/1.1 503 Service Unavailable\r\n";
    case 504:
      return "HTTP/1.1 504 Gateway Timeout\r\n";
    default:
      return {};
  }
}

// The whole Date line, formatted at most once per second and thread.
std::string_view dateLine() {
  thread_local time_t cachedAt = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  const time_t now = ::time(nullptr);
  if (now != cachedAt || len == 0) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    ::gmtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    cachedAt = now;
  }
  return {buf, len};
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

// Header values never carry line breaks into the answer (no response splitting).
void appendHeaderValue(std::string& out, std::string_view v) {
  const size_t start = out.size();
  out.append(v);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' || v[i] == '\n') out[start + i] = ' ';
  }
}

// The fields the server writes itself, whatever the handler set.
bool serverOwnedField(std::string_view name) {
  switch (name.size()) {
    case 10:
      return equalFoldASCII(name, "Connection");
    case 14:
      return equalFoldASCII(name, "Content-Length");
    case 17:
      return equalFoldASCII(name, "Transfer-Encoding");
    default:
      return false;
  }
}

}  // namespace

std::array<asio::const_buffer, 2> answerBuffers(std::string& out, const BufferedWriter& writer,
                                                bool keepAlive, bool isHead, int version) {
  const int status = writer.status() ? writer.status() : 200;
  const bool bodyless = status < 200 || status == 204 || status == 304;
  out.clear();
  if (const std::string_view line = statusLine(status); !line.empty()) {
    out.append(line);
  } else {
    out.append("HTTP/1.1 ");
    appendNumber(out, static_cast<uint64_t>(status));
    out.append(" status code\r\n");
  }
  bool hasDate = false, hasType = false;
  for (const auto& [name, value] : writer.headers().all()) {
    if (!validHeaderName(name) || serverOwnedField(name)) continue;
    if (equalFoldASCII(name, "Date")) hasDate = true;
    if (equalFoldASCII(name, "Content-Type")) hasType = true;
    out.append(name);
    out.append(": ");
    appendHeaderValue(out, value);
    out.append("\r\n");
  }
  if (!bodyless) {
    if (!hasType && !writer.body().empty()) {
      out.append("Content-Type: text/plain; charset=utf-8\r\n");
    }
    out.append("Content-Length: ");
    appendNumber(out, writer.body().size());
    out.append("\r\n");
  }
  if (!hasDate) out.append(dateLine());
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (version < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");

  std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::const_buffer()};
  if (!bodyless && !isHead) bufs[1] = asio::buffer(writer.body());
  return bufs;
}

std::string_view refusal(std::string& out, std::string& body, int status, std::string_view message,
                         bool isHead) {
  Headers fields;
  BufferedWriter writer(body, fields);
  writePlainError(writer, status, message);
  const auto bufs = answerBuffers(out, writer, /*keepAlive=*/false, isHead, 11);
  out.append(static_cast<const char*>(bufs[1].data()), bufs[1].size());
  return out;
}

}  // namespace kap::http::detail
