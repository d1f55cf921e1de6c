/*
 * Starts a real SecretManager on files in a temporary directory, changes the files and watches the
 * published pair and the log. A reload can come from three sides: the directory watcher, whose
 * events are ignored during the start-up grace and then gathered by a debounce; the poll, which
 * compares the files at intervals; and a direct ReloadNow. A test picks the side it wants through
 * the timings, for instance by making the grace or the poll an hour long. Tests of the watcher
 * must therefore wait out the grace before they touch a file.
 */
#include "proxy/auth/secret_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support.h"

namespace kap::auth {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using testing::eventually;
using testing::TempDir;
using testing::writeFile;

// Logged once per successful load, the one at start included, so the tests count reloads by the
// difference to an earlier count.
constexpr auto kReloaded = "JWT secrets reloaded successfully";

// Short timings keep the tests quick; the poll is off (an hour) unless a test wants it.
SecretManagerTimings fast(std::chrono::milliseconds poll = 1h) {
  // These values are tied to the waits in the fixture: the 200 ms of pastGrace must exceed the 150
  // ms grace, and the 400 ms of settle must exceed the 100 ms debounce. Change them together.
  SecretManagerTimings t;
  t.startupGrace = 150ms;
  t.debounce = 100ms;
  t.pollInterval = poll;
  return t;
}

class SecretManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SecretManager> start(SecretManagerTimings t = fast()) {
    auto r = NewSecretManager(current, old, t);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so only works in void
    // functions.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }
  // Waits out the start-up grace so that notifier events count.
  static void pastGrace() { std::this_thread::sleep_for(200ms); }
  // Lets any pending debounce or tick run out before counting reloads.
  static void settle() { std::this_thread::sleep_for(400ms); }
  std::string currentSecret(const SecretManager& sm) const {
    auto p = sm.GetSecrets();
    return p ? p->Current : "<none>";
  }

  testing::ScopedLogCapture logs;
  // Must stand before the two paths, which are built from it in the order of declaration. A test
  // may assign other paths as long as it does so before start().
  TempDir dir;
  std::string current = dir / "jwt-secret";
  std::string old = dir / "jwt-secret.old";
};

TEST_F(SecretManagerTest, LoadsTrimmedPairAndLogsOnlyByteCounts) {
  writeFile(current, "abc\n");
  // 20 bytes: 2 for a no-break space, 1 blank, 14 for the value and 3 at the end. The trimming has
  // to know the two-byte blank as well.
  writeFile(old, "\xc2\xa0 previous-value\t\r\n");
  auto sm = start();
  auto pair = sm->GetSecrets();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Current, "abc");
  EXPECT_EQ(pair->Old, "previous-value");
  EXPECT_TRUE(logs->has(Level::Info, "Successfully read 4 bytes from " + current));
  EXPECT_TRUE(logs->has(Level::Info, "Read current secret: 3 bytes"));
  EXPECT_TRUE(logs->has(Level::Info, "Successfully read 20 bytes from " + old));
  EXPECT_TRUE(logs->has(Level::Info, kReloaded));
  EXPECT_TRUE(logs->has(Level::Info, "SecretManager initialized with runtime reload capability"));
  EXPECT_TRUE(
      logs->has(Level::Debug, "Watching directory " + dir.path() + " for secret file changes"));
  // The lines above report sizes; the value itself must not appear at any level.
  EXPECT_FALSE(logs->anyContains("previous-value"));
  sm->Stop();
  sm->Stop();  // a second stop does nothing
  EXPECT_EQ(logs->count("Stopping SecretManager watcher"), 1);
}

TEST_F(SecretManagerTest, CreatesTheDirectoryPrivately) {
  current = dir / "a/b/jwt-secret";
  old = dir / "a/b/jwt-secret.old";
  auto sm = start();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);  // nothing for group or others
  // A missing current file is no start-up error: the manager runs, warns and has no pair yet, so
  // callers must expect null.
  EXPECT_EQ(sm->GetSecrets(), nullptr);
  EXPECT_TRUE(logs->has(Level::Warn,
                        "Failed initial secret load: failed to read current secret "
                        "from " +
                            current + ": open " + current +
                            ": No such file or directory, it might not exist yet"));
}

TEST_F(SecretManagerTest, DirectoryThatCannotBeMadeIsAnError) {
  // A regular file where a parent directory is needed makes mkdir fail, whatever rights the test
  // runs with.
  writeFile(dir / "plain-file", "x");
  auto r = NewSecretManager(dir / "plain-file/sub/jwt-secret", old, fast());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to create directory for secrets: mkdir "))
      << r.error().text();
}

TEST_F(SecretManagerTest, CurrentFileAppearingLaterIsPickedUp) {
  auto sm = start();
  EXPECT_EQ(sm->GetSecrets(), nullptr);
  // The poll is an hour away, so only a watcher event can bring this secret in, and one during the
  // grace would be ignored.
  pastGrace();
  writeFile(current, "late-secret");
  ASSERT_TRUE(eventually([&] { return currentSecret(*sm) == "late-secret"; }));
  // A missing old file does not hold back the current secret; the old member is just empty.
  EXPECT_EQ(sm->GetSecrets()->Old, "");
  EXPECT_TRUE(logs->has(Level::Warn, "Failed to read old secret from " + old +
                                         ", using current secret only: open " + old +
                                         ": No such file or directory"));
}

TEST_F(SecretManagerTest, RotationByRenameReloadsOnce) {
  writeFile(current, "one");
  auto sm = start();
  pastGrace();
  const int before = logs->count(kReloaded);
  // The new content is written under another name in the same directory and then renamed, so no
  // reader finds a half-written secret. Events for the .tmp name must not count as a change, while
  // the rename shows up as CREATE.
  writeFile(dir / "jwt-secret.tmp", "two\n");
  std::filesystem::rename(dir / "jwt-secret.tmp", current);
  ASSERT_TRUE(eventually([&] { return currentSecret(*sm) == "two"; }));
  // The new value is already visible; the extra wait gives a second, unwanted reload the time to
  // show up in the count.
  settle();
  EXPECT_EQ(logs->count(kReloaded) - before, 1);
  EXPECT_FALSE(logs->anyContains("File change detected: " + dir.path() + "/jwt-secret.tmp"));
  EXPECT_TRUE(logs->has(Level::Info, "File change detected: " + current + " (CREATE)"));
}

TEST_F(SecretManagerTest, BurstOfWritesReloadsOnce) {
  writeFile(current, "one");
  auto sm = start();
  pastGrace();
  const int before = logs->count(kReloaded);
  // Three writes 20 ms apart take about 60 ms, less than the 100 ms debounce, so they end in one
  // reload that reads "four".
  for (const char* s : {"two", "three", "four"}) {
    writeFile(current, s);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return currentSecret(*sm) == "four"; }));
  settle();
  EXPECT_EQ(logs->count(kReloaded) - before, 1);
}

TEST_F(SecretManagerTest, PermissionChangeDoesNotReload) {
  writeFile(current, "one");
  auto sm = start(fast(100ms));  // the poll runs too, and must not see a change either
  pastGrace();
  // Counts the line that announces a reload, so an attempt that fails would be noticed too.
  const int before = logs->count("Reloading JWT secrets...");
  ASSERT_EQ(::chmod(current.c_str(), 0600), 0);
  settle();
  EXPECT_EQ(logs->count("Reloading JWT secrets..."), before);
  EXPECT_FALSE(logs->anyContains("File change detected"));
}

TEST_F(SecretManagerTest, EventsDuringStartupGraceAreIgnored) {
  writeFile(current, "one");
  SecretManagerTimings t = fast();
  t.startupGrace = 2s;  // wide enough that the write surely lands inside it
  auto sm = start(t);
  writeFile(current, "two");
  writeFile(dir / "unrelated", "x");
  // The unrelated file was written last, so once its event is logged the one for the secret must
  // be there as well; the check below needs no wait.
  ASSERT_TRUE(eventually([&] {
    return logs->anyContains("Ignoring event during startup grace period: " + dir.path() +
                             "/unrelated");
  }));
  EXPECT_TRUE(logs->anyContains("Ignoring event during startup grace period: " + current));
  // Three times the debounce: a reload set off by the ignored write would have happened by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(currentSecret(*sm), "one");
}

TEST_F(SecretManagerTest, PollFindsAnOldFileInAnotherDirectory) {
  // The watcher covers the directory of the current secret only, so a change here can be found by
  // the poll alone.
  TempDir elsewhere;
  old = elsewhere / "jwt-secret.old";
  writeFile(current, "one");
  auto sm = start(fast(150ms));
  ASSERT_EQ(sm->GetSecrets()->Old, "");
  writeFile(old, "zero");
  ASSERT_TRUE(eventually([&] { return sm->GetSecrets()->Old == "zero"; }));
  EXPECT_TRUE(logs->has(Level::Info, "File modification detected via polling"));
  EXPECT_EQ(sm->GetSecrets()->Current, "one");
}

TEST_F(SecretManagerTest, DeletionsAndEmptyFiles) {
  writeFile(current, "one");
  writeFile(old, "zero");
  auto sm = start();
  pastGrace();

  // Three changes in a fixed order: losing the old secret is a valid new state and is published,
  // while a blank or deleted current secret is an error that leaves the last good pair in use.
  std::filesystem::remove(old);  // the pair loses its old secret
  ASSERT_TRUE(eventually([&] { return sm->GetSecrets()->Old.empty(); }));
  EXPECT_EQ(sm->GetSecrets()->Current, "one");

  writeFile(current, " \n\t");  // an empty current secret keeps the previous pair
  // The pair does not change on a failed reload, so the error line is the only sign that the
  // attempt is over.
  ASSERT_TRUE(eventually([&] {
    return logs->has(Level::Error, "Failed to reload secrets: current secret is empty");
  }));
  EXPECT_EQ(currentSecret(*sm), "one");

  std::filesystem::remove(current);  // so does a deleted one
  ASSERT_TRUE(eventually([&] {
    return logs->has(Level::Error, "Failed to reload secrets: failed to read current secret from " +
                                       current + ": open " + current +
                                       ": No such file or directory");
  }));
  EXPECT_EQ(currentSecret(*sm), "one");
}

TEST_F(SecretManagerTest, PollRetriesAnEmptySecretUntilFixed) {
  writeFile(current, "first");
  SecretManagerTimings t = fast(100ms);
  t.startupGrace = 1h;  // every notifier event falls in the grace period: the poll alone acts
  auto sm = start(t);
  ASSERT_EQ(currentSecret(*sm), "first");
  writeFile(current, "\n");
  // The failed reload records no time, so each tick tries again.
  ASSERT_TRUE(eventually(
      [&] { return logs->count("Failed to reload secrets: current secret is empty") >= 2; }));
  EXPECT_EQ(currentSecret(*sm), "first");
  writeFile(current, "second");
  // The file is repaired without a restart, and the next tick takes it over.
  ASSERT_TRUE(eventually([&] { return currentSecret(*sm) == "second"; }));
}

TEST_F(SecretManagerTest, ReloadNowAndReadersKeepTheirSnapshot) {
  writeFile(current, "one");
  auto sm = start();
  auto snapshot = sm->GetSecrets();
  writeFile(current, "two");
  // The reload is done when the call returns, so no wait is needed; the result tests false on
  // success because it stands for an error.
  EXPECT_FALSE(sm->ReloadNow());
  // A reload publishes a new pair and leaves the one already handed out as it was, so a reader can
  // go on using it.
  EXPECT_EQ(snapshot->Current, "one");
  EXPECT_EQ(sm->GetSecrets()->Current, "two");
}

}  // namespace
}  // namespace kap::auth

namespace kap::auth {
namespace {

// Readers racing reloads always see a whole pair: both members from the same reload.
TEST_F(SecretManagerTest, ReadersNeverSeeAMixedPair) {
  // The number after the two-character prefix names the generation, so comparing the rest from
  // index 2 tells whether both members belong together: "c-7" fits "o-7".
  writeFile(current, "c-0");
  writeFile(old, "o-0");
  SecretManagerTimings t = fast();
  t.startupGrace = 1h;  // only the reloads below publish
  auto sm = start(t);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto p = sm->GetSecrets();
        // The first load is done before the threads start and reloads do not clear the pair, so
        // the pointer is not null here.
        if (p->Current.substr(2) != p->Old.substr(2)) ++mixed;
        ++reads;
      }
    });
  }
  for (int gen = 1; gen <= 200; ++gen) {
    // Between the two writes the files do not match, for example "c-5" with "o-4". That is why the
    // watcher and the poll must stay quiet and the reload comes only after both.
    writeFile(current, "c-" + std::to_string(gen));
    writeFile(old, "o-" + std::to_string(gen));
    ASSERT_FALSE(sm->ReloadNow());
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
  // Without a single read the zero above would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(sm->GetSecrets()->Current, "c-200");
}

}  // namespace
}  // namespace kap::auth
