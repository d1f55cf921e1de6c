/*
 * Checks the header collection and the two helpers that write a complete answer through a
 * ResponseWriter. The recorder stands in for a connection and keeps status, fields and body for
 * inspection.
 */
#include "common/http/http.h"

#include <gtest/gtest.h>

#include "tests/support/response_recorder.h"

namespace kap::http {
namespace {

using kap::testing::ResponseRecorder;

TEST(Headers, NamesAreCaseInsensitiveAndMayRepeat) {
  Headers h;
  h.add("Allow", "GET");
  h.add("allow", "POST");
  h.set("Content-Type", "a");
  // Values come back in the order they were added, whatever case the name had.
  EXPECT_EQ(h.values("ALLOW"), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(h.get("content-type"), "a");
  h.set("CONTENT-TYPE", "b");
  EXPECT_EQ(h.values("Content-Type"), std::vector<std::string>{"b"});
  h.del("allow");
  EXPECT_FALSE(h.has("Allow"));
  // A missing field reads as an empty string, so only has() can tell absent from empty.
  EXPECT_EQ(h.get("missing"), "");
}

TEST(Answers, PlainRejectionReplacesEarlierFields) {
  ResponseRecorder w;
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", "42");
  writePlainError(w, 401, "invalid KAID token");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body, "invalid KAID token\n");
  EXPECT_EQ(w.headers.values("Content-Type"),
            std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  // The earlier length of 42 described another body; the rejection text is 19 bytes with its line
  // feed.
  EXPECT_FALSE(w.headers.has("Content-Length"));
}

TEST(Answers, JSONAnswerSetsItsTypeAndEndsWithALineFeed) {
  ResponseRecorder w;
  w.header().set("content-type", "text/html");
  writeJSON(w, 200, R"({"status":"ok"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.headers.values("Content-Type"), std::vector<std::string>{"application/json"});
}

}  // namespace
}  // namespace kap::http
