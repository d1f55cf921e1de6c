/*
 * Checks the logger from the text of one line up to the process-wide handles, mostly by comparing
 * what reaches files and captured streams with the expected text. Line format and sampler tests
 * feed in made-up times, so their results do not depend on the clock. Tests of a single logger
 * write to files in a TempDir and read them back. Tests that call Configure, setLog or Sync do so
 * inside runChild, because those handles belong to the whole process. The child's body reports
 * through exit codes and files, since a failed expectation there would not reach the parent.
 */
#include "common/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include "child.h"
#include "common/logger/journal_stream.h"
#include "common/logger/line_encoder.h"
#include "common/logger/outputs.h"
#include "common/logger/sampler.h"
#include "tests/support/temp_dir.h"

namespace kap::logger {
namespace {

using kap::testing::ChildResult;
using kap::testing::readFile;
using kap::testing::runChild;
using kap::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using namespace std::chrono;

// A final newline does not yield an empty last element, but an empty line in the middle does:
// "a\n\nb\n" gives "a", "", "b". Empty text gives no elements, so the size can be compared
// directly with the number of lines written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // An unterminated tail counts as a line. Treating the end of the text as the newline puts
    // start one past the size, which ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Changes the zone for the whole process, so tests that call it in the parent put UTC0 back at
// their end. The tzset call makes the C library take up the new value at once.
void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// 2026-03-01T13:05:09.123Z
system_clock::time_point fixedTime() {
  // The extra 999 microseconds show that the fraction is cut and not rounded: the expected text is
  // .123, where rounding would give .124.
  return system_clock::time_point(seconds(1772370309) + milliseconds(123) + microseconds(999));
}

TEST(LineFormat, TimeInLocalZone) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the printed
  // offset: "CET-1" prints +0100 and "EST5" prints -0500. The half-hour zones check the minutes on
  // both sides of zero, and a zero offset prints Z.
  const Case cases[] = {
      {"CET-1", "2026-03-01T14:05:09.123+0100"},   {"UTC0", "2026-03-01T13:05:09.123Z"},
      {"EST5", "2026-03-01T08:05:09.123-0500"},    {"IST-5:30", "2026-03-01T18:35:09.123+0530"},
      {"NST3:30", "2026-03-01T09:35:09.123-0330"},
  };
  for (const Case& c : cases) {
    setZone(c.tz);
    std::string out;
    appendTime(out, fixedTime());
    EXPECT_EQ(out, c.want) << c.tz;
  }
  setZone("UTC0");
}

TEST(LineFormat, EntriesToLines) {
  setZone("CET-1");
  // The field lists are named variables because Case holds only a span over them. A temporary list
  // written into the table would be gone before formatLine reads it.
  const std::vector<Field> pathAndError = {{"path", "/x"}, {"error", newError("denied")}};
  const std::vector<Field> kinds = {
      {"n", -3}, {"u", uint64_t{18446744073709551615ull}}, {"ok", true}, {"ratio", 0.5}};
  const std::vector<Field> escaped = {{"q\"k", "a\"b\n<&>\\"}};
  struct Case {
    Level level;
    std::string name;
    std::string message;
    std::span<const Field> fields;
    std::string want;
  };
  const std::string t = "2026-03-01T14:05:09.123+0100";
  const Case cases[] = {
      {Level::Info, "", "hello", {}, t + "\tINFO\thello\n"},
      {Level::Warn, "mqtt", "connection lost", {}, t + "\tWARN\tmqtt\tconnection lost\n"},
      {Level::Error, "", "Failed to read sentry tags file", pathAndError,
       t + "\tERROR\tFailed to read sentry tags file\t{\"path\": \"/x\", \"error\": \"denied\"}\n"},
      {Level::Debug, "a.b", "kinds", kinds,
       t + "\tDEBUG\ta.b\tkinds\t{\"n\": -3, \"u\": 18446744073709551615, \"ok\": true, "
           "\"ratio\": 0.5}\n"},
      {Level::Fatal, "", "bye", escaped,
       t + "\tFATAL\tbye\t{\"q\\\"k\": \"a\\\"b\\n\\u003c\\u0026\\u003e\\\\\"}\n"},
      // The message is written as it stands; callers make their own texts log-safe.
      {Level::Info, "", "", {}, t + "\tINFO\t\n"},
  };
  for (const Case& c : cases) {
    Entry e;
    e.level = c.level;
    e.time = fixedTime();
    e.name = c.name;
    e.message = c.message;
    e.fields = c.fields;
    EXPECT_EQ(formatLine(e, false), c.want);
  }
  setZone("UTC0");
}

TEST(LineFormat, DebugModeAddsCallSiteAndStackFromWarnOn) {
  setZone("UTC0");
  // The expected line number is taken from this object, so code can be added above without
  // touching the test. It also differs from the lines that call formatLine, which shows that the
  // entry's own location is printed.
  auto here = logger::SourceLocation::current();
  // Only the last folder and the file name are expected, however long the path given to the
  // compiler was.
  const std::string site = "logger/logger_test.cpp:" + std::to_string(here.line());
  Entry e;
  e.time = fixedTime();
  e.location = here;
  e.message = "m";

  e.level = Level::Info;
  EXPECT_EQ(formatLine(e, true), "2026-03-01T13:05:09.123Z\tINFO\t" + site + "\tm\n");

  e.level = Level::Warn;
  std::string withStack = formatLine(e, true);
  auto ls = lines(withStack);
  ASSERT_GE(ls.size(), 3u) << withStack;
  EXPECT_EQ(ls[0], "2026-03-01T13:05:09.123Z\tWARN\t" + site + "\tm");
  // Innermost frame first: this test body, then its file and line on a tab-indented line.
  EXPECT_THAT(ls[1], HasSubstr("DebugModeAddsCallSiteAndStackFromWarnOn"));
  EXPECT_THAT(ls[2], StartsWith("\t"));
  EXPECT_THAT(ls[2], HasSubstr("logger_test.cpp:"));
  // One header line plus two lines per frame is always odd; three frames, for example, give seven
  // lines. An even count would mean that a frame lost its function or its position line.
  EXPECT_EQ(ls.size() % 2, 1u) << "two lines per frame";
  EXPECT_EQ(withStack.back(), '\n');
}

// ---- sampling ----

std::vector<int> passing(Sampler& s, Level l, std::string_view msg, int n, int64_t start,
                         int64_t step) {
  // Holds the 1-based positions of the entries that passed. Entry i is checked at start + (i - 1)
  // * step, so the caller decides whether the run stays inside one window.
  std::vector<int> out;
  for (int i = 1; i <= n; ++i) {
    if (s.check(l, msg, start + (i - 1) * step)) out.push_back(i);
  }
  return out;
}

std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

TEST(Sampling, FirstThenEveryThereafterWithinAWindow) {
  const int64_t sec = 1'000'000'000;
  {
    // The 60 entries span 59 microseconds, well inside the window. The first 25 pass, then each
    // 25th after them: 50 passes and the next would be 75, past the end of the run.
    Sampler s(seconds(1), 25, 25);
    auto want = range(1, 25);
    want.push_back(50);
    EXPECT_EQ(passing(s, Level::Info, "same", 60, 100 * sec, 1000), want);
  }
  {
    // The count for the later entries starts after the first two, so 2 + 3 = 5 passes, then 8 and
    // 11. Counting multiples of three from the beginning would give 3, 6 and 9.
    Sampler s(seconds(1), 2, 3);
    EXPECT_EQ(passing(s, Level::Error, "x", 12, 0, 1), (std::vector<int>{1, 2, 5, 8, 11}));
  }
  {
    // With a step of one after the first entry, nothing is dropped.
    Sampler s(seconds(1), 1, 1);
    EXPECT_EQ(passing(s, Level::Error, "x", 5, 0, 1), range(1, 5));
  }
}

TEST(Sampling, NewWindowRestartsTheCount) {
  const int64_t sec = 1'000'000'000;
  // With 100 as the later step, five entries can never reach the next pass. A third pass in a run
  // could therefore only come from a window that opened too early.
  Sampler s(seconds(1), 2, 100);
  EXPECT_EQ(passing(s, Level::Info, "m", 5, 10 * sec, 1), (std::vector<int>{1, 2}));
  // Still inside the window opened at 10s.
  EXPECT_FALSE(s.check(Level::Info, "m", 11 * sec - 1));
  // The window has ended: the next entry opens a new one.
  EXPECT_EQ(passing(s, Level::Info, "m", 5, 11 * sec, 1), (std::vector<int>{1, 2}));
}

// A window longer than what is left of the clock's range ends at the clock's end instead of
// wrapping around into the past, which would open a new window at every entry.
TEST(Sampling, AWindowPastTheEndOfTheClockDoesNotWrap) {
  const int64_t now = 1'780'000'000'000'000'000;  // late 2026, in nanoseconds
  // The length is 9.0e18 nanoseconds, which fits in 64 signed bits by itself. Added to now it
  // would be about 1.08e19, past the maximum of about 9.22e18, so the sum has to be capped.
  Sampler s(minutes(150'000'000), 3, 1000);       // about 285 years
  EXPECT_EQ(passing(s, Level::Error, "m", 10, now, 1'000'000'000), range(1, 3));
}

// After the first pass the next one for the same key would be entry 1001. Each later true
// therefore shows that a changed level or a changed text has a count of its own.
TEST(Sampling, CountsPerLevelAndMessage) {
  Sampler s(seconds(1), 1, 1000);
  EXPECT_TRUE(s.check(Level::Info, "a", 0));
  EXPECT_FALSE(s.check(Level::Info, "a", 1));
  EXPECT_TRUE(s.check(Level::Warn, "a", 2));
  EXPECT_TRUE(s.check(Level::Info, "b", 3));
}

TEST(Sampling, ConcurrentCountingLosesNothing) {
  // All 8000 checks use the same time and key, so they share one window and one count. The pass
  // after the hundredth would come at 1,000,100, so exactly 100 must pass: a lost increment would
  // let more through.
  Sampler s(hours(1), 100, 1'000'000);
  std::atomic<int> passed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (s.check(Level::Error, "hot", 5)) ++passed;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(passed.load(), 100);
}

// ---- loggers writing to files ----

struct Counted {
  // Points at a counter owned by the test, since the argument may be copied on its way to the
  // formatter and the copies must count together.
  std::atomic<int>* calls;
};

}  // namespace
}  // namespace kap::logger

// A specialization of a fmt template cannot be declared inside kap::logger, so both namespaces are
// closed before it and opened again after it. It must stand before the first log call that formats
// a Counted.
template <>
struct fmt::formatter<kap::logger::Counted> : fmt::formatter<std::string_view> {
  auto format(const kap::logger::Counted& c, fmt::format_context& ctx) const {
    // Counts the formatting itself, which is how a test can tell that a dropped entry never had
    // its text built.
    ++*c.calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kap::logger {
namespace {

TEST(Logger, SamplesIdenticalMessagesButNotDifferentOnes) {
  TempDir dir;
  auto path = dir / "out.log";
  // The two zeros stand for the default sampling, which the expected lines below show to be the
  // first 25 and then each 25th.
  auto log = CreateLogger(false, {path}, Level::Info, 0, 0);
  // Fields are not part of the message text, so they tell the identical entries apart here.
  // The window opens with the first entry and the loop takes far less than a second.
  for (int i = 1; i <= 60; ++i) log->logw(Level::Info, "same message", {{"n", i}});
  // The count goes by the finished text and not by the format string, so these 60 messages are all
  // different and none is dropped. Together with the 26 lines of the first loop the file holds 86.
  for (int i = 1; i <= 60; ++i) log->infof("request {} done", i);
  std::vector<std::string> want;
  for (int i = 1; i <= 25; ++i)
    want.push_back("\tsame message\t{\"n\": " + std::to_string(i) + "}");
  want.push_back("\tsame message\t{\"n\": 50}");
  for (int i = 1; i <= 60; ++i) want.push_back("\trequest " + std::to_string(i) + " done");
  auto ls = lines(readFile(path));
  ASSERT_EQ(ls.size(), want.size());
  for (size_t i = 0; i < ls.size(); ++i) EXPECT_THAT(ls[i], ::testing::EndsWith(want[i]));
}

TEST(Logger, DebugModeDoesNotSample) {
  TempDir dir;
  auto path = dir / "out.log";
  // The level is set to Error on purpose: debug entries still get through, so debug mode overrides
  // the level as well as switching sampling off.
  auto log = CreateLogger(true, {path}, Level::Error, 0, 0);
  for (int i = 0; i < 60; ++i) log->debug("same");
  EXPECT_EQ(lines(readFile(path)).size(), 60u);
}

TEST(Logger, EntriesBelowTheLevelAreNotFormatted) {
  TempDir dir;
  auto path = dir / "out.log";
  std::atomic<int> calls{0};
  auto log = CreateLogger(false, {path}, Level::Warn, 0, 0);
  log->debugf("a {}", Counted{&calls});
  log->infof("b {}", Counted{&calls});
  // Must be checked before the next two calls, because the same counter then goes up by one for
  // each entry that passes. Only one output is configured, so the total of two also shows one
  // formatting per entry.
  EXPECT_EQ(calls.load(), 0);
  log->warnf("c {}", Counted{&calls});
  log->errorf("d {}", Counted{&calls});
  EXPECT_EQ(calls.load(), 2);
  auto ls = lines(readFile(path));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_THAT(ls[0], ::testing::EndsWith("\tWARN\tc counted"));
  EXPECT_THAT(ls[1], ::testing::EndsWith("\tERROR\td counted"));
}

TEST(Logger, NamedChildrenCarryTheirName) {
  TempDir dir;
  auto path = dir / "out.log";
  auto log = CreateLogger(false, {path}, Level::Info, 0, 0);
  // A child of a named logger joins the names with a dot, giving mqtt.metrics. Naming returns a
  // new logger and leaves the parent as it was, which the last entry checks by having no name
  // column.
  auto mqtt = log->named("mqtt");
  mqtt->info("connected");
  mqtt->named("metrics")->warnf("sent {}", 3);
  log->info("root");
  auto ls = lines(readFile(path));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_THAT(ls[0], ::testing::EndsWith("\tINFO\tmqtt\tconnected"));
  EXPECT_THAT(ls[1], ::testing::EndsWith("\tWARN\tmqtt.metrics\tsent 3"));
  EXPECT_THAT(ls[2], ::testing::EndsWith("\tINFO\troot"));
}

TEST(Logger, StructuredFieldsEndTheLine) {
  TempDir dir;
  auto path = dir / "out.log";
  auto log = CreateLogger(false, {path}, Level::Info, 0, 0);
  log->errorw("Failed to read sentry tags file", {{"path", "/etc/t"}, {"error", "gone"}});
  // An empty field list given at the call must look the same as no fields: no braces and no
  // trailing tab.
  log->logw(Level::Info, "plain", {});
  auto ls = lines(readFile(path));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_THAT(ls[0], ::testing::EndsWith(
                         "\tFailed to read sentry tags file\t{\"path\": \"/etc/t\", \"error\": "
                         "\"gone\"}"));
  EXPECT_THAT(ls[1], ::testing::EndsWith("\tINFO\tplain"));
}

// Whatever a call site hands over, no message or field text goes into a line past 4 KiB: the
// rest is replaced by the full length, cut on a character boundary. Texts up to the bound, and
// an over-long field's neighbours, are written whole.
TEST(Logger, BackstopCutsOverLongMessagesAndFields) {
  TempDir dir;
  auto path = dir / "out.log";
  auto log = CreateLogger(false, {path}, Level::Info, 0, 0);
  const std::string atBound(4096, 'a');
  // The two-byte character occupies bytes 4096 and 4097, so a cut at 4096 would split it. The kept
  // part therefore ends at 4095 bytes, followed by the ellipsis and the full size, 4095 + 2 +
  // 1048576 = 1052673 bytes.
  const std::string big = std::string(4095, 'b') + "\xC3\xA9" + std::string(1 << 20, 'c');
  const std::string keptOfBig =
      std::string(4095, 'b') + "\xE2\x80\xA6(" + std::to_string(big.size()) + " bytes)";
  log->warn(MessageAt(atBound));
  log->warn(MessageAt(big));
  log->logw(Level::Info, "fields",
            {{"small", "x"}, {"big", big}, {"error", newError(big)}, {"n", 7}});
  auto ls = lines(readFile(path));
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_THAT(ls[0], ::testing::EndsWith("\tWARN\t" + atBound));
  EXPECT_THAT(ls[1], ::testing::EndsWith("\tWARN\t" + keptOfBig));
  EXPECT_THAT(ls[2], ::testing::EndsWith("\tfields\t{\"small\": \"x\", \"big\": \"" + keptOfBig +
                                         "\", \"error\": \"" + keptOfBig + "\", \"n\": 7}"));
  // The bound is 12600 bytes. The line with the fields holds two cut texts of 4113 bytes each, so
  // it fits, while a single uncut text would exceed the bound by far.
  for (const auto& l : ls) EXPECT_LT(l.size(), 3 * 4200u);
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  auto path = dir / "out.log";
  auto log = CreateLogger(false, {path}, Level::Info, 0, 0);
  const int threads = 8, perThread = 300;
  // Long lines make it likely that an output written in pieces would show mixed text, while 3000
  // characters stay below the 4 KiB cut. Thread and index make each message different, so sampling
  // drops none of them.
  const std::string pad(3000, 'x');
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value, because the loop changes t while earlier threads are
    // still running. The rest is captured by reference and outlives the threads, which are joined
    // below.
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) log->infof("t{} i{} {} end", t, i, pad);
    });
  }
  for (auto& t : ts) t.join();
  auto ls = lines(readFile(path));
  ASSERT_EQ(ls.size(), static_cast<size_t>(threads * perThread));
  std::regex shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\tt\d+ i\d+ x{3000} end$)");
  // The pattern is anchored at both ends, so a line with a piece of another inside it fails even
  // when the number of lines is right. Only the start is printed on failure, to keep the report
  // readable.
  for (const auto& l : ls) ASSERT_TRUE(std::regex_match(l, shape)) << l.substr(0, 80);
}

// A tee that records what it is given.
class RecordingHook : public Hook {
 public:
  // Sets the hook's own lowest level, independent of the level of the logger it is attached to.
  explicit RecordingHook(Level min) : min_(min) {}
  bool enabled(Level l) const override { return l >= min_; }
  void write(const Entry& e) override {
    // Log calls may come from several threads, so appending is guarded. The tests read messages
    // without the lock, which is fine only once logging has ended.
    std::lock_guard<std::mutex> lock(mu);
    messages.emplace_back(e.message);
  }
  Error sync() override {
    ++syncs;
    return syncError;
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::atomic<int> syncs{0};
  // Returned by each sync until it is changed. The default value means success, so a hook fails
  // only when a test sets this.
  Error syncError;

 private:
  Level min_;
};

TEST(Logger, TeeSeesEntriesTheOutputsDrop) {
  TempDir dir;
  auto path = dir / "out.log";
  auto hook = std::make_shared<RecordingHook>(Level::Info);
  // The outputs take Error and above while the hook takes Info and above, so the three entries on
  // the tee cover hook only, neither, and both.
  auto base = CreateLogger(false, {path}, Level::Error, 0, 0);
  auto teed = base->withTee(hook);
  teed->info("to tee only");
  teed->debug("to nobody");
  teed->errorf("to {}", "both");
  base->errorf("base has no tee");
  EXPECT_EQ(hook->messages, (std::vector<std::string>{"to tee only", "to both"}));
  auto ls = lines(readFile(path));
  // One line comes from the teed logger and one from base. The hook has no record of the second,
  // so withTee returned a new logger and did not change base.
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_THAT(ls[0], ::testing::EndsWith("\tto both"));

  hook->syncError = newError("flush timed out");
  EXPECT_EQ(teed->sync().text(), "flush timed out");
  // The hook still fails at this point, so success here shows that syncing base does not reach the
  // tee.
  EXPECT_TRUE(base->sync().ok());
}

TEST(Outputs, FileUrlsAndDirectories) {
  struct Case {
    std::string entry;
    std::string path;  // empty: an error
    std::string dir;
  };
  // In the URL form the host may be empty or localhost, and percent escapes are decoded. Another
  // host, a query, a fragment or a broken escape is refused, and for a refused entry the directory
  // falls back to the current one. Plain paths pass through unchanged, and so does the word
  // stdout.
  const Case cases[] = {
      {"/var/log/korvane-agent-proxy.log", "/var/log/korvane-agent-proxy.log", "/var/log"},
      {"logs/a.log", "logs/a.log", "logs"},
      {"a.log", "a.log", "."},
      {"stdout", "stdout", "."},
      {"/a.log", "/a.log", "/"},
      {"file:///var/log/x.log", "/var/log/x.log", "/var/log"},
      {"file://localhost/var/log/x.log", "/var/log/x.log", "/var/log"},
      {"file:/tmp/x.log", "/tmp/x.log", "/tmp"},
      {"file:///tmp/with%20space.log", "/tmp/with space.log", "/tmp"},
      {"file://example.com/x.log", "", "."},
      {"file:///x.log?mode=1", "", "."},
      {"file:///x.log#frag", "", "."},
      {"file:///bad%2", "", "."},
  };
  for (const Case& c : cases) {
    auto p = outputFilePath(c.entry);
    if (c.path.empty()) {
      EXPECT_FALSE(p.has_value()) << c.entry;
    } else {
      ASSERT_TRUE(p.has_value()) << c.entry << ": " << p.error().text();
      EXPECT_EQ(*p, c.path);
    }
    EXPECT_EQ(outputDirectory(c.entry), c.dir) << c.entry;
  }
}

TEST(Outputs, FilesAreAppendedAndCreatedWithUmaskedMode) {
  TempDir dir;
  auto existing = dir / "existing.log";
  { std::ofstream(existing) << "kept\n"; }
  auto created = dir / "created.log";
  // The mask belongs to the whole process and matters only while CreateLogger creates the file, so
  // it is put back right after. With 027 in force, write access for the group and all access for
  // others are removed, which leaves 0640.
  mode_t old = umask(027);
  auto log = CreateLogger(false, {existing, "file://" + created}, Level::Info, 0, 0);
  umask(old);
  log->info("line");
  auto ls = lines(readFile(existing));
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0], "kept");
  EXPECT_THAT(ls[1], ::testing::EndsWith("\tINFO\tline"));
  // Skips the five bytes of "kept\n", so that the new file is compared with just the part added to
  // the old one.
  EXPECT_EQ(readFile(created), readFile(existing).substr(5));
  struct stat st {};
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Outputs, FailedWriteIsReportedAndLoggingGoesOn) {
  TempDir dir;
  auto path = dir / "out.log";
  // On Linux each write to /dev/full fails with a "no space" error, while opening it succeeds.
  // That gives an output that breaks only once logging has begun.
  auto log = CreateLogger(false, {"/dev/full", path}, Level::Info, 0, 0);
  log->info("first");
  log->info("second");
  auto ls = lines(readFile(path));
  // Each of the two entries is followed by its own report of the failed write. The failing output
  // is thus tried again for the second entry, and its reports go to the output that still works.
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_THAT(ls[0], ::testing::EndsWith("\tINFO\tfirst"));
  EXPECT_THAT(ls[1], HasSubstr("write error: /dev/full: "));
  EXPECT_THAT(ls[2], ::testing::EndsWith("\tINFO\tsecond"));
}

TEST(Outputs, ClosedPipeOnStdoutDoesNotEndTheProcess) {
  TempDir dir;
  auto path = dir / "out.log";
  ChildResult r = runChild(dir.path(), [&] {
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    // With the only read end closed, a write to the pipe raises SIGPIPE, which by default ends the
    // process. The child can reach its normal exit only if the logger prevents that.
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    auto log = CreateLogger(false, {"stdout", path}, Level::Info, 0, 0);
    log->info("after the reader left");
    _exit(0);
  });
  EXPECT_TRUE(r.exited) << "killed by a signal";
  EXPECT_EQ(r.status, 0);
  auto content = readFile(path);
  EXPECT_THAT(content, HasSubstr("\tINFO\tafter the reader left\n"));
  EXPECT_THAT(content, HasSubstr("write error: stdout: "));
}

TEST(Outputs, UnopenableOutputStopsWithStatusTwo) {
  TempDir dir;
  ChildResult r = runChild(dir.path(), [&] {
    // A directory cannot be opened for writing. The _exit(0) after it is reached only if the call
    // returns, so status 2 shows that CreateLogger itself ended the process.
    CreateLogger(false, {"stdout", dir.path()}, Level::Info, 0, 0);  // a directory
    _exit(0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr(dir.path()));
  EXPECT_THAT(r.err, HasSubstr("Is a directory"));
  EXPECT_EQ(r.out, "");
}

// ---- the journal's stream form ----

TEST(Journal, PriorityPrefixAndOneLinePerEntry) {
  struct Case {
    Level level;
    std::string line;
    std::string want;
  };
  // The number in front is the syslog priority, where a smaller one is more severe. The journal
  // ends an entry at a newline, so inner ones become the two characters \n and only the last is
  // kept, or added if absent. The text with a zero byte needs its explicit length, or it would
  // stop at that byte.
  const Case cases[] = {
      {Level::Debug, "t\tDEBUG\tm\n", "<7>t\tDEBUG\tm\n"},
      {Level::Info, "t\tINFO\tm\t{\"k\": \"v\"}\n", "<6>t\tINFO\tm\t{\"k\": \"v\"}\n"},
      {Level::Warn, "t\tWARN\tm\n", "<4>t\tWARN\tm\n"},
      {Level::Error, "t\tERROR\tm\n", "<3>t\tERROR\tm\n"},
      {static_cast<Level>(3), "x\n", "<3>x\n"},
      {Level::Fatal, "t\tFATAL\tm\n", "<2>t\tFATAL\tm\n"},
      // A stack (or any line break inside the entry) stays in the same journal entry.
      {Level::Error, "t\tERROR\tpanic\nmain\n\tmain.cpp:3\n",
       "<3>t\tERROR\tpanic\\nmain\\n\tmain.cpp:3\n"},
      {Level::Info, std::string("a\0b\n", 4), "<6>a\\x00b\n"},
      {Level::Info, "no newline", "<6>no newline\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(journalLine(c.level, c.line), c.want) << c.line;
}

// Standard output is a file of the child's; JOURNAL_STREAM names it or not.
TEST(Journal, OnlyStdoutNamedByJournalStreamGetsTheJournalForm) {
  struct Case {
    const char* label;
    int inodeOffset;   // added to stdout's inode; -1: leave the variable unset
    const char* text;  // used instead of the numbers when not null
    bool journal;
  };
  const Case cases[] = {
      {"match", 0, nullptr, true},   {"other inode", 1, nullptr, false},
      {"unset", -1, nullptr, false}, {"garbage", 0, "journal", false},
      {"empty", 0, "", false},       {"no inode", 0, "12:", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto file = dir / "out.log";
    ChildResult r = runChild(dir.path(), [&] {
      setZone("UTC0");
      // Taken inside the child, because runChild has by then replaced standard output with a file
      // whose device and inode the parent's stream does not share.
      struct stat st {};
      if (fstat(STDOUT_FILENO, &st) != 0) _exit(3);
      // The order matters: the unset case comes first, then a fixed text, and only then the
      // numbers. The rows with a text carry an offset of 0 that is never used.
      if (c.inodeOffset < 0) {
        unsetenv("JOURNAL_STREAM");
      } else if (c.text != nullptr) {
        setenv("JOURNAL_STREAM", c.text, 1);
      } else {
        // The variable has the form device:inode. An offset of 1 keeps the device right and makes
        // only the inode wrong, so both numbers must be compared for that case to be refused.
        std::string v = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + c.inodeOffset);
        setenv("JOURNAL_STREAM", v.c_str(), 1);
      }
      auto log = CreateLogger(false, {"stdout", "stderr", file}, Level::Debug, 0, 0);
      log->info("started");
      log->named("mqtt")->warnf("lost {}", 1);
      log->errorf("panic\n{}", "frame");
    });
    ASSERT_EQ(r.status, 0) << c.label;
    // Files and standard error keep the plain form in every case.
    const std::string plain = readFile(file);
    EXPECT_EQ(r.err, plain) << c.label;
    auto ls = lines(plain);
    ASSERT_EQ(ls.size(), 4u) << c.label << plain;
    EXPECT_THAT(ls[0], ::testing::EndsWith("Z\tINFO\tstarted"));
    EXPECT_THAT(ls[1], ::testing::EndsWith("Z\tWARN\tmqtt\tlost 1"));
    EXPECT_THAT(ls[2], ::testing::EndsWith("Z\tERROR\tpanic"));
    EXPECT_EQ(ls[3], "frame");
    // The message with a line break takes two plain lines, ls[2] and ls[3], but one journal line
    // with the break written as \n. The time stamps can be compared exactly because each entry
    // carries one time to all its outputs.
    const std::string want =
        c.journal ? "<6>" + ls[0] + "\n<4>" + ls[1] + "\n<3>" + ls[2] + "\\nframe\n" : plain;
    EXPECT_EQ(r.out, want) << c.label;
  }
}

// ---- reopening for log rotation ----

TEST(Reopen, RotatedFileIsReplacedAndTheOldOneKeepsItsLines) {
  TempDir dir;
  auto file = dir / "logs/service.log";
  auto rotated = dir / "logs/service.log.1";
  ChildResult r = runChild(dir.path(), [&] {
    // Configure creates the logs folder itself. The same file is given once as a path and once as
    // a URL, so each entry is written to it twice.
    Configure({.outputs = {"stdout", file, "file://" + file}});
    auto mqtt = Log().named("mqtt");  // taken before the rotation, like the publisher's
    Log().info("before");
    if (rename(file.c_str(), rotated.c_str()) != 0) _exit(3);
    // A rename does not affect a file that is already open, so this entry still follows the old
    // file to its new name. Only Reopen, called next, makes the original path exist again.
    mqtt->info("after rename");
    if (!Reopen().empty()) _exit(4);
    mqtt->info("after reopen");
    BaseLog().info("base too");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // The file appears twice in the outputs: both of its outputs moved to the new file.
  auto old = lines(readFile(rotated));
  // Two entries times two outputs gives four lines, in pairs, so index 3 is the second copy of the
  // later entry.
  ASSERT_EQ(old.size(), 4u);
  EXPECT_THAT(old[0], ::testing::EndsWith("\tbefore"));
  EXPECT_THAT(old[3], ::testing::EndsWith("\tafter rename"));
  auto now = lines(readFile(file));
  ASSERT_EQ(now.size(), 4u);
  EXPECT_THAT(now[0], ::testing::EndsWith("\tmqtt\tafter reopen"));
  EXPECT_THAT(now[3], ::testing::EndsWith("\tbase too"));
  // Standard output is listed once and is not affected by the rotation, so it holds each of the
  // four entries exactly once.
  EXPECT_EQ(lines(r.out).size(), 4u);
}

TEST(Reopen, AFileThatCannotBeOpenedKeepsItsOldOne) {
  TempDir dir;
  auto file = dir / "logs/service.log";
  auto other = dir / "other.log";
  ChildResult r = runChild(dir.path(), [&] {
    Configure({.outputs = {file, other}});
    Log().info("one");
    // The folder is replaced by a plain file: the path cannot be opened any more.
    if (rename((dir / "logs").c_str(), (dir / "logs.old").c_str()) != 0) _exit(3);
    { std::ofstream(dir / "logs") << "x"; }
    auto errs = Reopen();
    // Only the path below the former folder may fail. The other file must reopen without an error
    // and go on receiving entries, which the last check of the test confirms.
    if (errs.size() != 1) _exit(4);
    // The temporary stream is closed at the end of this statement. That matters because the child
    // ends with _exit, which would not flush a stream that is still open.
    std::ofstream(dir / "error.txt") << errs[0].text();
    Log().info("two");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(readFile(dir / "error.txt"),
              ::testing::MatchesRegex("cannot reopen log output \".*/logs/service.log\": open "
                                      "\".*/logs/service.log\": Not a directory"));
  // The old file has moved along with its folder. Finding "two" in it shows that the earlier
  // descriptor stayed in use after the failed reopen.
  auto kept = lines(readFile(dir / "logs.old/service.log"));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_THAT(kept[1], ::testing::EndsWith("\ttwo"));
  EXPECT_EQ(lines(readFile(other)).size(), 2u);
}

// Writers on many threads while the file is rotated again and again: every line lands whole in
// exactly one of the files, none is lost or cut in two.
TEST(Reopen, ConcurrentWritersLoseNoLine) {
  TempDir dir;
  auto path = dir / "out.log";
  // Sampling could only drop lines here: it is set out of reach.
  auto log = CreateLogger(false, {path}, Level::Info, 1'000'000, 1);
  const int threads = 4, perThread = 2000, rotations = 30;
  const std::string pad(500, 'x');
  // Holds the writers back until all of them have been created, so that their writing overlaps
  // with the rotations.
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < perThread; ++i) log->infof("t{} i{} {} end", t, i, pad);
    });
  }
  go = true;
  for (int k = 1; k <= rotations; ++k) {
    // The rename needs a file at the path, which the reopen of the previous round has created.
    // Until the reopen of this round, writers go on adding to the renamed file.
    ASSERT_EQ(rename(path.c_str(), (path + "." + std::to_string(k)).c_str()), 0);
    EXPECT_TRUE(log->core()->reopenFiles().empty());
    // Gives the writers time to put lines into the new file before it is rotated in turn.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& t : ts) t.join();

  // Lines may be spread over 31 files, the current one and 30 rotated ones. They are joined in no
  // order of time, so the checks below rely on the numbers in each line.
  std::string all = readFile(path);
  for (int k = 1; k <= rotations; ++k) all += readFile(path + "." + std::to_string(k));
  std::regex shape(R"(^\d{4}-\d\d-\d\dT[^\t]+\tINFO\tt(\d+) i(\d+) x{500} end$)");
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines(all)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 80);
    // The insertion fails for a pair already seen, which reveals a line written twice. With no
    // duplicates, a final size of 4 * 2000 = 8000 shows that none was lost either.
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << l.substr(0, 40);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

// ---- process-wide handles ----

TEST(Module, DefaultLoggerWritesInfoToStderr) {
  TempDir dir;
  // The child inherits handles that have not been configured, since the tests here call Configure
  // and setLog only in children. Its body returns and _exit follows without flushing stdio, so the
  // entries must already have been written by then.
  ChildResult r = runChild(dir.path(), [] {
    Log().debug("hidden");
    Log().infof("visible {}", 1);
    BaseLog().warn("base");
  });
  auto ls = lines(r.err);
  ASSERT_EQ(ls.size(), 2u) << r.err;
  EXPECT_THAT(ls[0], ::testing::EndsWith("\tINFO\tvisible 1"));
  EXPECT_THAT(ls[1], ::testing::EndsWith("\tWARN\tbase"));
  EXPECT_EQ(r.out, "");
}

TEST(Module, ConfigureCreatesDirectoriesAndWritesEveryOutput) {
  TempDir dir;
  auto file = dir / "a/b/c/service.log";
  ChildResult r = runChild(dir.path(), [&] {
    // Fixes the mask, so that the mode of the created folders does not depend on the environment:
    // 0777 without 022 is 0755.
    umask(022);
    Configure({.outputs = {"stdout", file}});
    Log().info("configured");
    if (outputPaths() != std::vector<std::string>{"stdout", file}) _exit(5);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, ::testing::EndsWith("\tINFO\tconfigured\n"));
  EXPECT_EQ(readFile(file), r.out);
  struct stat st {};
  // Looks at a folder in the middle of the path, so the mode is checked for a parent that had to
  // be created on the way.
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Module, OutputInUncreatableDirectoryIsLeftOut) {
  TempDir dir;
  { std::ofstream(dir / "plainfile") << "x"; }
  // A folder cannot be created below a plain file, whoever runs the test. Removing permissions
  // instead would have no effect for root.
  auto bad = dir / "plainfile/sub/service.log";
  auto good = dir / "good.log";
  ChildResult r = runChild(dir.path(), [&] {
    Configure({.outputs = {bad, good}});
    Log().warn("still logging");
    if (outputPaths() != std::vector<std::string>{good}) _exit(5);
  });
  EXPECT_EQ(r.status, 0);
  auto errLines = lines(r.err);
  // The complaint is the only text on standard error, and it begins the line without time or
  // level. The entry itself goes only to the output that was kept.
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_THAT(
      errLines[0],
      StartsWith("Failed to ensure log directory existance (continuing without logfile): "));
  EXPECT_THAT(errLines[0], HasSubstr("plainfile"));
  EXPECT_THAT(readFile(good), ::testing::EndsWith("\tWARN\tstill logging\n"));
}

TEST(Module, NoUsableOutputMeansStderr) {
  TempDir dir;
  { std::ofstream(dir / "plainfile") << "x"; }
  // One list is empty from the start, the other becomes empty once its only entry is left out.
  for (std::vector<std::string> outputs :
       {std::vector<std::string>{}, {dir / "plainfile/x/y.log"}}) {
    ChildResult r = runChild(dir.path(), [&] {
      Configure({.outputs = outputs});
      Log().info("to stderr");
    });
    EXPECT_EQ(r.status, 0);
    // Only the end is compared, because in the second round the complaint about the folder comes
    // first on the same stream.
    EXPECT_THAT(r.err, ::testing::EndsWith("\tINFO\tto stderr\n"));
  }
}

TEST(Module, DebugEnvironmentSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug;
  };
  // Only the word true counts, in upper, lower or mixed case. Other values that people use for
  // yes, such as 1, leave debug mode off.
  const Case cases[] = {{"true", true}, {"TRUE", true}, {"True", true},  {"1", false},
                        {"yes", false}, {"", false},    {nullptr, false}};
  for (const Case& c : cases) {
    TempDir dir;
    ChildResult r = runChild(dir.path(), [&] {
      if (c.value)
        setenv("DEBUG", c.value, 1);
      else
        unsetenv("DEBUG");
      // Must follow the change of the environment above. The level is Error, so the debug entry
      // can appear only if the variable overrides it.
      Configure({.outputs = {"stdout"}, .level = Level::Error});
      Log().debug("dbg");
      Log().errorf("err");
    });
    auto ls = lines(r.out);
    std::string label = c.value ? c.value : "(unset)";
    if (c.debug) {
      ASSERT_GE(ls.size(), 2u) << label;
      EXPECT_THAT(ls[0], ::testing::MatchesRegex(".*\tDEBUG\tlogger/logger_test.cpp:[0-9]+\tdbg"))
          << label;
      EXPECT_THAT(r.out, HasSubstr("\tERROR\tlogger/logger_test.cpp:")) << label;
      // Error entries carry the stack in debug mode.
      EXPECT_GT(ls.size(), 3u) << label;
    } else {
      ASSERT_EQ(ls.size(), 1u) << label << r.out;
      EXPECT_THAT(ls[0], ::testing::EndsWith("\tERROR\terr")) << label;
    }
  }
}

// Uses write directly, so the text would show even if the process ended without flushing its
// streams. The length leaves out the terminating zero.
struct NoisyDestructor {
  ~NoisyDestructor() {
    const char msg[] = "destructor ran\n";
    ssize_t n = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)n;
  }
};

TEST(Module, FatalWritesFlushesAndExitsAtOnce) {
  TempDir dir;
  auto file = dir / "fatal.log";
  ChildResult r = runChild(dir.path(), [&] {
    Configure({.outputs = {"stdout", file}});
    auto hook = std::make_shared<RecordingHook>(Level::Info);
    setLog(BaseLogPtr()->withTee(hook));
    // A static object would be destroyed by exit, a local one by returning or unwinding. With
    // neither text in the output, the fatal call must end the process without doing any of these.
    static NoisyDestructor staticObject;
    NoisyDestructor localObject;
    // Accepts no entries at any level, yet its sync must still be called. It leaves a file behind
    // because the child's memory is gone once it has ended.
    struct SyncMarker : Hook {
      std::string path;
      bool enabled(Level) const override { return false; }
      void write(const Entry&) override {}
      Error sync() override {
        std::ofstream(path) << "synced";
        return {};
      }
    };
    auto marker = std::make_shared<SyncMarker>();
    marker->path = dir / "synced";
    // Wraps the current logger, which already has the recording hook, so the fatal entry has to
    // sync through two layers of tees.
    setLog(LogPtr()->withTee(marker));
    Log().fatalf("Failed to create listener: {}", "address in use");
  });
  EXPECT_TRUE(r.exited);
  // A body that returned would give status 0 from runChild, so 1 can only come from the fatal
  // call.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::EndsWith("\tFATAL\tFailed to create listener: address in use\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("destructor ran")));
  EXPECT_EQ(readFile(file), r.out);
  EXPECT_EQ(readFile(dir / "synced"), "synced");
}

TEST(Module, SyncFlushesBothHandlesAndReturnsTheSecondError) {
  TempDir dir;
  ChildResult r = runChild(dir.path(), [] {
    auto baseHook = std::make_shared<RecordingHook>(Level::Info);
    baseHook->syncError = newError("base failed");
    auto logHook = std::make_shared<RecordingHook>(Level::Info);
    // Both handles share this core but carry separate hooks, so each hook's count shows whether
    // its own handle was flushed.
    auto core = CreateLogger(false, {"stdout"}, Level::Info, 0, 0);
    setBaseLog(core->withTee(baseHook));
    setLog(core->withTee(logHook));
    Error e = Sync();
    if (baseHook->syncs != 1 || logHook->syncs != 1) _exit(3);
    if (e) _exit(4);  // the first flush's error is dropped
    logHook->syncError = newError("log failed");
    // The base hook still returns its error here, so this also checks that the second error wins
    // when both flushes fail.
    if (Sync().text() != "log failed") _exit(5);
  });
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kap::logger
