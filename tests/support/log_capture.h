// Captures what the process logger writes during one test, in either of two forms:
//   - LogCapture, a hook that keeps each entry's level and message, before any formatting;
//   - LogFileCapture, a real logger writing its finished lines to a temporary file.
// Each puts the previous process logger back when it ends.
//
//   kap::testing::ScopedLogCapture logs;
//   ... EXPECT_TRUE(logs->has(logger::Level::Warn, "secret file changed"));
//
//   kap::testing::LogFileCapture log(logger::Level::Debug, false, 0, 0);
//   ... EXPECT_EQ(log.linesWith("HTTP request:").size(), 1u);
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/logger.h"
#include "tests/support/temp_dir.h"

namespace kap::testing {

// Keeps every entry written through Log() while it is installed.
class LogCapture : public logger::Hook {
 public:
  struct Line {
    logger::Level level;
    std::string message;
  };

  static std::shared_ptr<LogCapture> install() {
    auto cap = std::make_shared<LogCapture>();
    cap->previous_ = logger::LogPtr();
    logger::setLog(std::make_shared<logger::Logger>(nullptr, cap));
    return cap;
  }
  ~LogCapture() override = default;
  void uninstall() {
    if (previous_) logger::setLog(previous_);
    previous_.reset();
  }

  bool enabled(logger::Level) const override { return true; }
  void write(const logger::Entry& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back({e.level, std::string(e.message)});
  }
  kap::Error sync() override { return {}; }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int count(std::string_view message) const {
    int n = 0;
    for (const Line& l : lines()) n += l.message == message;
    return n;
  }
  bool has(logger::Level level, std::string_view message) const {
    for (const Line& l : lines()) {
      if (l.level == level && l.message == message) return true;
    }
    return false;
  }
  bool anyContains(std::string_view part) const {
    for (const Line& l : lines()) {
      if (l.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::shared_ptr<logger::Logger> previous_;
};

// Installs a LogCapture for the scope of a test.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> cap = LogCapture::install();
  ~ScopedLogCapture() { cap->uninstall(); }
  LogCapture* operator->() const { return cap.get(); }
};

// Number of lines of `text` whose level word is `level` ("INFO", "ERROR", ...) and that contain
// `fragment`.
inline int countLines(const std::string& text, std::string_view level, std::string_view fragment) {
  std::istringstream in(text);
  const std::string word = "\t" + std::string(level) + "\t";
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(word) != std::string::npos && line.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

// The process logger, built by CreateLogger with these settings, writing to a temporary file.
class LogFileCapture {
 public:
  LogFileCapture(logger::Level level, bool debug, int64_t samplingInitial,
                 int64_t samplingThereafter)
      : path_(dir_ / "log.txt"), previous_(logger::LogPtr()) {
    logger::setLog(
        logger::CreateLogger(debug, {path_}, level, samplingInitial, samplingThereafter));
  }
  ~LogFileCapture() { logger::setLog(previous_); }
  LogFileCapture(const LogFileCapture&) = delete;
  LogFileCapture& operator=(const LogFileCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    logger::Log().sync();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // What was written since the last call.
  std::string fresh() {
    std::string all = text();
    std::string out = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return out;
  }
  std::vector<std::string> linesWith(std::string_view needle) const {
    std::vector<std::string> out;
    std::stringstream ss(text());
    for (std::string line; std::getline(ss, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Lines at `level` (its word, "INFO") that contain `fragment`.
  int countLines(std::string_view level, std::string_view fragment) const {
    return kap::testing::countLines(text(), level, fragment);
  }

 private:
  TempDir dir_;
  std::string path_;
  std::shared_ptr<logger::Logger> previous_;
  size_t seen_ = 0;
};

}  // namespace kap::testing
