// A response writer that keeps what a handler wrote, for tests that call handlers directly. It
// follows the writer's rules: the first status wins, a body write before any status means 200.
//
//   kap::testing::ResponseRecorder w;
//   co_await handler(req, w);  // or kap::testing::runHandler(handler, req, w)
//   EXPECT_EQ(w.code, 401);
//   EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
//   EXPECT_EQ(w.body, "invalid token\n");
#pragma once

#include <string>
#include <string_view>

#include "common/http/http.h"

namespace kap::testing {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (code == 0) code = s;
  }
  void write(std::string_view bytes) override {
    if (code == 0) code = 200;
    body.append(bytes);
  }
  int status() const override { return code; }

  http::Headers headers;
  int code = 0;  // 0: nothing written yet
  std::string body;
};

}  // namespace kap::testing
