#include "common/http/response_head.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// A field name the answer may carry: a token of visible ASCII without a colon.
constexpr std::array<bool, 256> kNameChar = [] {
  std::array<bool, 256> t{};
  for (int c = '!'; c < 0x7f; ++c) t[static_cast<size_t>(c)] = c != ':';
  return t;
}();

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!kNameChar[c]) return false;
  }
  return true;
}

// What a handler's field is to the head the server writes.
enum class FieldRole { Plain, Date, ContentType, ServerOwned };

bool sameName(std::string_view name, std::string_view canonical) {
  // Handlers write the usual spelling; any other case is the same field.
  return name == canonical || equalFoldASCII(name, canonical);
}

FieldRole roleOf(std::string_view name) {
  switch (name.size()) {
    case 4:
      return sameName(name, "Date") ? FieldRole::Date : FieldRole::Plain;
    case 10:
      return sameName(name, "Connection") ? FieldRole::ServerOwned : FieldRole::Plain;
    case 12:
      return sameName(name, "Content-Type") ? FieldRole::ContentType : FieldRole::Plain;
    case 14:
      return sameName(name, "Content-Length") ? FieldRole::ServerOwned : FieldRole::Plain;
    case 17:
      return sameName(name, "Transfer-Encoding") ? FieldRole::ServerOwned : FieldRole::Plain;
    default:
      return FieldRole::Plain;
  }
}

// Whether `v` holds a CR or LF, looked for eight bytes at a time.
bool hasLineBreak(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  // A byte of x is zero exactly when the test below sets its high bit or one below it is zero,
  // so "any byte zero" is answered exactly.
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x; };
  uint64_t found = 0;
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, v.data() + i, 8);
    found |= zeroByte(word ^ (kOnes * '\r')) | zeroByte(word ^ (kOnes * '\n'));
  }
  if (found & kHighs) return true;
  for (; i < v.size(); ++i) {
    if (v[i] == '\r' || v[i] == '\n') return true;
  }
  return false;
}

// Writes the head into storage sized once for its longest possible form, so that each piece is
// one copy rather than a string append with its own growth check.
class HeadWriter {
 public:
  HeadWriter(std::string& out, size_t most) : out_(out) {
    out_.resize(most);
    at_ = out_.data();
  }
  void put(std::string_view s) {
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  template <size_t N>
  void put(const char (&s)[N]) {
    std::memcpy(at_, s, N - 1);  // a literal: a copy of known length
    at_ += N - 1;
  }
  void putNumber(uint64_t v) { at_ = std::to_chars(at_, at_ + kMaxNumber, v).ptr; }
  // Header values never carry line breaks into the answer (no response splitting).
  void putValue(std::string_view v) {
    std::memcpy(at_, v.data(), v.size());
    if (hasLineBreak(v)) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (at_[i] == '\r' || at_[i] == '\n') at_[i] = ' ';
      }
    }
    at_ += v.size();
  }
  void finish() { out_.resize(static_cast<size_t>(at_ - out_.data())); }

  static constexpr size_t kMaxNumber = 20;

 private:
  std::string& out_;
  char* at_;
};

constexpr std::string_view kDefaultType = "Content-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";
// The largest body copied behind the head rather than sent from its own buffer.
constexpr size_t kFoldBodyUpTo = 1024;

}  // namespace

std::array<asio::const_buffer, 2> answerBuffers(std::string& out, const BufferedWriter& writer,
                                                bool keepAlive, bool isHead, int version) {
  const int status = writer.status() ? writer.status() : 200;
  const bool bodyless = status < 200 || status == 204 || status == 304;
  const std::string_view line = statusLine(status);
  const std::string_view date = dateLine();
  const auto fields = writer.headers().all();

  // The longest head these pieces can make; fields that are left out only make it shorter.
  size_t most =
      (line.empty() ? sizeof "HTTP/1.1 " + HeadWriter::kMaxNumber + sizeof " status code\r\n"
                    : line.size()) +
      kDefaultType.size() + sizeof "Content-Length: \r\n" + HeadWriter::kMaxNumber + date.size() +
      kKeepAlive.size() + 2;
  for (const auto& [name, value] : fields) most += name.size() + value.size() + 4;
  // A small body rides in the head's buffer: the answer then leaves as one piece, which the
  // kernel takes with less work than a gathered write.
  const bool withBody = !bodyless && !isHead;
  const bool folded = withBody && writer.body().size() <= kFoldBodyUpTo;
  if (folded) most += writer.body().size();

  HeadWriter head(out, most);
  if (!line.empty()) {
    head.put(line);
  } else {
    head.put("HTTP/1.1 ");
    head.putNumber(static_cast<uint64_t>(status));
    head.put(" status code\r\n");
  }
  bool hasDate = false, hasType = false;
  for (const auto& [name, value] : fields) {
    if (!validHeaderName(name)) continue;
    switch (roleOf(name)) {
      case FieldRole::ServerOwned:
        continue;
      case FieldRole::Date:
        hasDate = true;
        break;
      case FieldRole::ContentType:
        hasType = true;
        break;
      case FieldRole::Plain:
        break;
    }
    head.put(name);
    head.put(": ");
    head.putValue(value);
    head.put("\r\n");
  }
  if (!bodyless) {
    if (!hasType && !writer.body().empty()) head.put(kDefaultType);
    head.put("Content-Length: ");
    head.putNumber(writer.body().size());
    head.put("\r\n");
  }
  if (!hasDate) head.put(date);
  if (!keepAlive) {
    head.put("Connection: close\r\n");
  } else if (version < 11) {
    head.put(kKeepAlive);
  }
  head.put("\r\n");
  if (folded) head.put(writer.body());
  head.finish();

  std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::const_buffer()};
  if (withBody && !folded) bufs[1] = asio::buffer(writer.body());
  return bufs;
}

std::string_view refusal(std::string& out, std::string& body, int status, std::string_view message,
                         bool isHead, std::string_view retryAfter) {
  Headers fields;
  BufferedWriter writer(body, fields);
  if (!retryAfter.empty()) fields.set("Retry-After", retryAfter);
  writePlainError(writer, status, message);
  const auto bufs = answerBuffers(out, writer, /*keepAlive=*/false, isHead, 11);
  out.append(static_cast<const char*>(bufs[1].data()), bufs[1].size());
  return out;
}

}  // namespace kap::http::detail
