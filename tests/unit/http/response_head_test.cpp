/*
 * Checks the exact bytes of an answer's head and the body that follows it. Each case is played
 * through a BufferedWriter as a handler would do it, answerBuffers turns the result into two
 * buffers, and answer() joins and splits them again for comparison. The Date line changes with the
 * clock, so it is matched by pattern, counted and cut out before the head is compared as text.
 */
#include "common/http/response_head.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace kap::http::detail {
namespace {

struct Answer {
  std::string head;  // with the server's Date line taken out
  int dateLines = 0;
  std::string body;  // what follows the head on the wire
};

// One answer to build and what should come out. A status of 0 means the handler sets none, which
// yields 200. The version is 10 or 11 for HTTP/1.0 or 1.1, and the status line says HTTP/1.1 for
// both.
struct Case {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keepAlive = true;
  bool isHead = false;
  int version = 11;
  std::string wantHead;
  int wantDateLines = 1;
};

// The caller owns the head storage and passes it in, so one string can serve several answers in a
// row.
Answer answer(const Case& c, std::string& out) {
  std::string body;
  Headers fields;
  BufferedWriter writer(body, fields);
  for (const auto& [n, v] : c.fields) writer.header().add(n, v);
  if (c.status) writer.writeHeader(c.status);
  if (!c.body.empty()) writer.write(c.body);
  const auto bufs = answerBuffers(out, writer, c.keepAlive, c.isHead, c.version);
  // The answer as it goes out: the two buffers one after the other (a small body rides in the
  // first), split where the head ends.
  std::string wire(static_cast<const char*>(bufs[0].data()), bufs[0].size());
  wire.append(static_cast<const char*>(bufs[1].data()), bufs[1].size());
  const size_t end = wire.find("\r\n\r\n");
  // ASSERT macros need a function returning void, so the failure is recorded here and the next
  // line leaves by hand.
  EXPECT_NE(end, std::string::npos) << wire;
  if (end == std::string::npos) return {};
  Answer a;
  // The four bytes of the blank-line separator stay with the head, so the expected heads end in
  // them too.
  a.head = wire.substr(0, end + 4);
  a.body = wire.substr(end + 4);
  // The pattern is case-sensitive on purpose of the count: a handler's own "date:" line does not
  // match, stays in the head and gives a count of 0. Being static, it is compiled once.
  static const std::regex date(
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  // Counting has to come before the removal below, which would leave nothing to count.
  a.dateLines = static_cast<int>(std::distance(
      std::sregex_iterator(a.head.begin(), a.head.end(), date), std::sregex_iterator()));
  a.head = std::regex_replace(a.head, date, "");
  return a;
}

TEST(AnswerHead, WritesTheHandlersFieldsAndTheServersOwn) {
  // CR and LF are replaced one for one, so the first break becomes two spaces and the later lone
  // LF one. The value keeps its length and "Injected: 1" stays part of it instead of starting a
  // field.
  const std::string longValue = "0123456789abcdef\r\nInjected: 1\nmore";  // past eight bytes
  const std::string longClean = "0123456789abcdef  Injected: 1 more";
  const Case cases[] = {
      {"json, kept alive",
       200,
       {{"Content-Type", "application/json"}},
       "{\"status\":\"ok\"}\n",
       true,
       false,
       11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"},
      {"line breaks in values become spaces, short and long",
       200,
       {{"X-Short", "a\rb\nc"}, {"X-Long", longValue}},
       "x",
       true,
       false,
       11,
       "HTTP/1.1 200 OK\r\nX-Short: a b c\r\nX-Long: " + longClean +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n\r\n"},
      {"unusable names are left out",
       200,
       {{"", "empty"}, {"Bad Name", "1"}, {"Bad:Name", "2"}, {"Caf\xc3\xa9", "3"}, {"X-Ok", "4"}},
       "",
       true,
       false,
       11,
       "HTTP/1.1 200 OK\r\nX-Ok: 4\r\nContent-Length: 0\r\n\r\n"},
      {"the server's own fields are its own, in any case",
       200,
       {{"content-length", "999"}, {"CONNECTION", "close"}, {"Transfer-Encoding", "chunked"}},
       "ab",
       true,
       false,
       11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
      {"a handler's date and type in another case are kept and not doubled",
       200,
       {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}, {"content-TYPE", "text/csv"}},
       "a,b",
       true,
       false,
       11,
       "HTTP/1.1 200 OK\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\ncontent-TYPE: text/csv\r\n"
       "Content-Length: 3\r\n\r\n",
       0},
      {"no content, no length", 204, {}, "", true, false, 11, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"not modified", 304, {}, "", true, false, 11, "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"a status without a phrase of its own",
       299,
       {},
       "",
       true,
       false,
       11,
       "HTTP/1.1 299 status code\r\nContent-Length: 0\r\n\r\n"},
      {"closing",
       400,
       {},
       "bad\n",
       false,
       false,
       11,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 4\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept alive",
       0,
       {},
       "",
       true,
       false,
       10,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"a body too large to ride in the head's buffer",
       200,
       {{"Content-Type", "application/octet-stream"}},
       std::string(5000, 'b'),
       true,
       false,
       11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5000\r\n\r\n"},
      {"HEAD: the length of the body that is not sent",
       200,
       {},
       "hello",
       true,
       true,
       11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n\r\n"},
  };
  // This string is shared by all the cases and starts with old text, so leftovers from an earlier
  // answer would show up in a later head or body.
  std::string out = "left over from an earlier, longer answer that must not show through";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = answer(c, out);
    EXPECT_EQ(a.head, c.wantHead);
    EXPECT_EQ(a.dateLines, c.wantDateLines);
    // 204 and 304 carry no body, and an answer to HEAD states the length, 5 for "hello", without
    // sending the bytes.
    const bool bodyless = c.status == 204 || c.status == 304;
    EXPECT_EQ(a.body, c.isHead || bodyless ? "" : c.body);
  }
}

// Starts from an empty string, so the storage has to grow to hold forty fields.
TEST(AnswerHead, LongFieldsGrowTheHeadStorage) {
  // Many and long fields: the head is sized before it is written.
  Case c{"long", 200, {}, "", true, false, 11, "HTTP/1.1 200 OK\r\n"};
  for (int i = 0; i < 40; ++i) {
    std::string name = "X-Field-" + std::to_string(i);
    // Values run from 1000 to 1039 bytes, about 40 KB together, and the fill letter starts over at
    // 'a' when i is 26. Differing lengths and letters make a misplaced copy visible.
    std::string value(1000 + i, static_cast<char>('a' + i % 26));
    // The expected text must be built before the next line moves name and value away.
    c.wantHead += name + ": " + value + "\r\n";
    c.fields.emplace_back(std::move(name), std::move(value));
  }
  c.wantHead += "Content-Length: 0\r\n\r\n";
  std::string out;
  const Answer a = answer(c, out);
  EXPECT_EQ(a.head, c.wantHead);
  EXPECT_EQ(a.dateLines, 1);
}

}  // namespace
}  // namespace kap::http::detail
