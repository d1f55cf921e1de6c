/*
 * Runs readWholeFile and makeDirectories on real files inside a temporary directory that each case
 * creates for itself. Failures are checked by their full text, which gives the operation, the path
 * and the reason.
 */
#include "common/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace kap {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(ReadWholeFile, ReadsEveryByte) {
  TempDir dir;
  std::string big(100000, 'x');
  // A leading NUL would make any handling as a C string return an empty result.
  big[0] = '\0';
  writeFile(dir / "f", big);
  auto got = readWholeFile(dir / "f");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);
}

TEST(ReadWholeFile, ErrorsNameThePathAndTheReason) {
  TempDir dir;
  // Eleven bytes is one over the limit of 10 used below and exactly the limit of 11 used at the
  // end.
  writeFile(dir / "big", std::string(11, 'x'));
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    std::string path;
    ReadOptions opts;
    std::string want;
  };
  const Case cases[] = {
      {dir / "missing", {}, "open " + dir / "missing" + ": No such file or directory"},
      {dir.path(), {}, "read " + dir.path() + ": Is a directory"},
      {dir / "big", {.maxBytes = 10}, "read " + dir / "big" + ": file larger than 10 bytes"},
      // Without nonBlocking this open would wait for a writer for ever.
      {dir / "fifo",
       {.nonBlocking = true, .regularOnly = true},
       "read " + dir / "fifo" + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = readWholeFile(c.path, c.opts);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // maxBytes is inclusive: a file of exactly that size is read whole.
  auto exact = readWholeFile(dir / "big", {.maxBytes = 11});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 11u);
}

TEST(MakeDirectories, CreatesEveryMissingLevelWithItsMode) {
  TempDir dir;
  const std::string deep = dir / "a/b/c/";
  // A returned Error is true on failure, so ASSERT_FALSE means success; the trailing slash in deep
  // must not matter.
  ASSERT_FALSE(makeDirectories(deep, 0700, ErrnoStyle::System));
  for (const std::string& d : {dir / "a", dir / "a/b", dir / "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_FALSE(makeDirectories(deep, 0700, ErrnoStyle::System)) << "an existing tree is fine";
}

TEST(MakeDirectories, AFileInTheWayIsAnErrorInTheChosenStyle) {
  TempDir dir;
  writeFile(dir / "f", "");
  Error sys = makeDirectories(dir / "f/sub", 0755, ErrnoStyle::System);
  ASSERT_TRUE(sys);
  // The message names f, the level that is in the way, not the requested f/sub.
  EXPECT_EQ(sys.text(), "mkdir " + dir / "f" + ": Not a directory");
  Error lower = makeDirectories(dir / "f", 0755, ErrnoStyle::Lower);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower.text(), "mkdir " + dir / "f" + ": not a directory");
}

}  // namespace
}  // namespace kap
