#include "common/http/response_head.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/base/text.h"

namespace kap::http::detail {
namespace {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "status code";
  }
}

// The Date header text, formatted at most once per second and thread.
std::string_view dateText() {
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
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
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
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

std::array<asio::const_buffer, 2> answerBuffers(std::string& out, const BufferedWriter& writer,
                                                bool keepAlive, bool isHead, int version) {
  const int status = writer.status() ? writer.status() : 200;
  const bool bodyless = status < 200 || status == 204 || status == 304;
  out.clear();
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
  bool hasDate = false, hasType = false;
  for (const auto& [name, value] : writer.headers().all()) {
    if (!validHeaderName(name)) continue;
    if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Connection") ||
        equalFoldASCII(name, "Transfer-Encoding"))
      continue;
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
  if (!hasDate) {
    out.append("Date: ");
    out.append(dateText());
    out.append("\r\n");
  }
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
  BufferedWriter writer(body);
  writePlainError(writer, status, message);
  const auto bufs = answerBuffers(out, writer, /*keepAlive=*/false, isHead, 11);
  out.append(static_cast<const char*>(bufs[1].data()), bufs[1].size());
  return out;
}

}  // namespace kap::http::detail
