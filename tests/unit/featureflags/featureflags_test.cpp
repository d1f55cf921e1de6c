/*
 * Checks how a flag's state is read from a JSON file: Enabled takes a path and a flag name and
 * answers on or off, and trouble with the file reads as off. The fixture supplies a temporary
 * directory and one path inside it, which write fills before the question is asked. A table covers
 * the content shapes: a top-level list, an object whose "flags" member is a list, and an object
 * read as a map from name to value. The remaining tests cover other names, paths that yield no
 * content, and edits between two calls.
 */
#include "proxy/featureflags/featureflags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using kap::featureflags::Enabled;

namespace {

constexpr const char* kFlag = "message_loss_observability";

class FlagFile : public ::testing::Test {
 protected:
  // Tests call this repeatedly on the same path and rely on the new content replacing the old in
  // full.
  void write(const std::string& content) { kap::testing::writeFile(path_.string(), content); }
  kap::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ has to come before dir_, and dir_ before
  // path_.
  fs::path dir_{tmp_.path()};
  fs::path path_{dir_ / "feature_flags.json"};
};

// A row pairs the file's whole text with the expected answer for kFlag. For example, "flags": 5 is
// not a list, so the object is read as a map and a true entry turns the flag on, while "flags": []
// decides by itself and leaves it off. When a key is repeated, the last value counts.
struct ShapeCase {
  const char* content;
  bool on;
};

// Every file shape with the flag's expected reading; each line names what it pins down.
const ShapeCase kShapes[] = {
    // Unreadable or malformed content.
    {"", false},
    {"   \n", false},
    {"{", false},
    {"[\"message_loss_observability\"", false},
    {"[\"message_loss_observability\"] x", false},    // trailing non-blank content
    {"[\"message_loss_observability\"]\n\t ", true},  // trailing blanks are fine
    {"[\"message_loss_observability\"][]", false},    // a second value
    // List form.
    {"[\"message_loss_observability\"]", true},
    {"[\"MESSAGE_LOSS_OBSERVABILITY\"]", false},
    {"[\" message_loss_observability\"]", false},
    {"[\"message_loss_observability \"]", false},
    {"[1, true, null, \"message_loss_observability\"]", true},
    {"[[\"message_loss_observability\"]]", false},
    {"[{\"message_loss_observability\": true}]", false},
    {"[]", false},
    {"[\"other\", \"message_loss_observability\"]", true},
    // Object with a "flags" list: the list decides.
    {"{\"flags\": [\"message_loss_observability\"]}", true},
    {"{\"flags\": [], \"message_loss_observability\": true}", false},
    {"{\"flags\": [\"x\"], \"message_loss_observability\": 1}", false},
    {"{\"flags\": {\"message_loss_observability\": true}}", false},
    {"{\"flags\": 5, \"message_loss_observability\": true}", true},
    {"{\"flags\": null, \"message_loss_observability\": true}", true},
    {"{\"flags\": \"message_loss_observability\"}", false},
    {"{\"Flags\": [\"message_loss_observability\"]}", false},
    // Map form and the truth rule.
    {"{\"message_loss_observability\": true}", true},
    {"{\"message_loss_observability\": false}", false},
    {"{\"message_loss_observability\": 1}", true},
    {"{\"message_loss_observability\": 0.5}", true},
    {"{\"message_loss_observability\": -1}", true},
    {"{\"message_loss_observability\": 0}", false},
    {"{\"message_loss_observability\": 0.0}", false},
    {"{\"message_loss_observability\": -0}", false},
    {"{\"message_loss_observability\": 0e3}", false},
    {"{\"message_loss_observability\": \"false\"}", true},
    {"{\"message_loss_observability\": \"0\"}", true},
    {"{\"message_loss_observability\": \"off\"}", true},
    {"{\"message_loss_observability\": \"\"}", false},
    {"{\"message_loss_observability\": null}", false},
    {"{\"message_loss_observability\": []}", false},
    {"{\"message_loss_observability\": {}}", false},
    {"{\"message_loss_observability\": [true]}", false},
    {"{\"MESSAGE_LOSS_OBSERVABILITY\": true}", false},  // names are case-sensitive
    {"{\"message_loss_observability\": true, \"message_loss_observability\": false}", false},
    {"{\"message_loss_observability\": false, \"message_loss_observability\": true}", true},
    {"{}", false},
    // Scalars carry no flags.
    {"\"message_loss_observability\"", false},
    {"1", false},
    {"true", false},
    {"null", false},
};

TEST_F(FlagFile, ShapesAndTruthRule) {
  for (const ShapeCase& c : kShapes) {
    write(c.content);
    // EXPECT lets the loop go on after a mismatch, and the printed content tells which row failed.
    EXPECT_EQ(Enabled(path_.string(), kFlag), c.on) << "file content: " << c.content;
  }
}

TEST_F(FlagFile, OtherFlagNamesAreJudgedOnTheirOwn) {
  // Here "flags" is a number, so the map form applies: a is on, b is off because 0 is not true,
  // and c is absent.
  write("{\"a\": true, \"b\": 0, \"flags\": 3}");
  EXPECT_TRUE(Enabled(path_.string(), "a"));
  EXPECT_FALSE(Enabled(path_.string(), "b"));
  EXPECT_FALSE(Enabled(path_.string(), "c"));
  EXPECT_FALSE(Enabled(path_.string(), ""));
  write("[\"\"]");
  EXPECT_TRUE(Enabled(path_.string(), ""));
}

TEST_F(FlagFile, UnreadablePathsReadAsOff) {
  EXPECT_FALSE(Enabled((dir_ / "missing.json").string(), kFlag));
  EXPECT_FALSE(Enabled("", kFlag));
  EXPECT_FALSE(Enabled(dir_.string(), kFlag));  // a directory
  // Must succeed before the next check: without the FIFO that path would merely be missing, and
  // the check would pass without testing a pipe.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(Enabled((dir_ / "fifo").string(), kFlag));  // no writer: must not hang
}

TEST_F(FlagFile, ChangesAreSeenAtTheNextQuestion) {
  write("[\"message_loss_observability\"]");
  EXPECT_TRUE(Enabled(path_.string(), kFlag));
  write("[]");
  EXPECT_FALSE(Enabled(path_.string(), kFlag));
  write("{\"message_loss_observability\": 2}");
  EXPECT_TRUE(Enabled(path_.string(), kFlag));
  // Removing the file turns the flag off, so the last answer read must not be kept.
  fs::remove(path_);
  EXPECT_FALSE(Enabled(path_.string(), kFlag));
}

}  // namespace
