#include "common/http/http.h"

#include <gtest/gtest.h>

namespace kap::http {
namespace {

class RecordingWriter : public ResponseWriter {
 public:
  Headers& header() override { return h; }
  void writeHeader(int s) override {
    if (!status_) status_ = s;
  }
  void write(std::string_view b) override {
    if (!status_) status_ = 200;
    body.append(b);
  }
  int status() const override { return status_; }
  Headers h;
  std::string body;
  int status_ = 0;
};

TEST(Headers, NamesAreCaseInsensitiveAndMayRepeat) {
  Headers h;
  h.add("Allow", "GET");
  h.add("allow", "POST");
  h.set("Content-Type", "a");
  EXPECT_EQ(h.values("ALLOW"), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(h.get("content-type"), "a");
  h.set("CONTENT-TYPE", "b");
  EXPECT_EQ(h.values("Content-Type"), std::vector<std::string>{"b"});
  h.del("allow");
  EXPECT_FALSE(h.has("Allow"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(Answers, PlainRejectionReplacesEarlierFields) {
  RecordingWriter w;
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", "42");
  writePlainError(w, 401, "invalid KAID token");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body, "invalid KAID token\n");
  EXPECT_EQ(w.h.values("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(w.h.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.h.has("Content-Length"));
}

TEST(Answers, JSONAnswerSetsItsTypeAndEndsWithALineFeed) {
  RecordingWriter w;
  w.header().set("content-type", "text/html");
  writeJSON(w, 200, R"({"status":"ok"})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(w.h.values("Content-Type"), std::vector<std::string>{"application/json"});
}

}  // namespace
}  // namespace kap::http
