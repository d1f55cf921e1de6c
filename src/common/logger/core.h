// Internals of the logger shared by its implementation, its hooks and tests:
// the output set, the line encoder and the caller's stack.
#pragma once

#include <boost/stacktrace/stacktrace.hpp>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/logger/logger.h"
#include "common/logger/sampler.h"

namespace kap::logger {

// One frame of a call stack, innermost first in a list.
struct StackFrame {
  std::string function;
  std::string file;
  unsigned line = 0;
};

// The calling thread's stack, starting at the frame that called into the logger.
std::vector<StackFrame> callerStack();
// The same from frames captured earlier (resolving names and lines is the costly part).
std::vector<StackFrame> callerStack(const boost::stacktrace::stacktrace& captured);

// Appends "2026-03-01T14:05:09.123+0100" (local time; "Z" when the offset is zero).
void appendTime(std::string& out, std::chrono::system_clock::time_point t);
// Appends the fields as {"key": value, ...}.
void appendFields(std::string& out, std::span<const Field> fields);
// "dir/file.cpp:123": the last directory of the source path, the file name and the line.
std::string callSite(const SourceLocation& loc);
// The whole line of `e` with its trailing newline; `debug` adds the call site and, at warn and
// above, the stack.
std::string formatLine(const Entry& e, bool debug);

// The syslog priority journald reads from a "<N>" line prefix: debug 7, info 6, warn 4,
// error 3, fatal 2.
int journalPriority(Level l);
// `line` (one entry, ending in its newline) as the journal's stream reader wants it: the "<N>"
// prefix, and line breaks and NUL bytes inside it escaped (\n, \x00), since the journal would
// make each piece an entry of its own.
std::string journalLine(Level l, std::string_view line);
// Whether `fd` is the stream the journal handed this process: JOURNAL_STREAM ("DEV:INODE", in
// decimal) names its device and inode.
bool isJournalStream(int fd);

// Where the lines of one logger go. Opened once; each line is written whole to every output in
// order under one lock, so lines from many threads never interleave.
class Core {
 public:
  struct Output {
    std::string entry;  // as configured
    std::string path;   // the file opened for it (owned outputs only)
    int fd = -1;
    bool owned = false;  // opened by us (a file), closed with the core
    bool socket = false;
    bool pipe = false;
    bool journal = false;  // standard output connected to the journal: lines carry "<N>"
  };

  // Opens the outputs (empty list: standard error). Fails on the first that cannot be opened.
  static Result<std::shared_ptr<Core>> open(bool debug, const std::vector<std::string>& outputs,
                                            Level level, int64_t samplingInitial,
                                            int64_t samplingThereafter);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool enabled(Level l) const { return l >= level_; }
  bool debug() const { return debug_; }
  Level level() const { return level_; }
  // Samples (normal mode), formats and writes one entry that passed `enabled`.
  void write(const Entry& e);
  // Writes one line of level `l` to every output (in the journal's form where it is the journal).
  void writeLine(Level l, std::string_view line);
  // Nothing is buffered in user space; files are handed to the kernel on every line.
  Error sync();
  // Opens every file output anew at its path (after log rotation moved the old file away) and
  // puts it in the old one's place between two lines: no line is split, lost or written to a
  // closed file. A file that cannot be opened keeps its old one; one error for each.
  std::vector<Error> reopen();

 private:
  Core(bool debug, Level level, int64_t initial, int64_t thereafter);

  bool debug_;
  Level level_;
  std::unique_ptr<Sampler> sampler_;  // null in debug mode
  std::vector<Output> outputs_;
  bool hasJournal_ = false;
  std::mutex mu_;
};

// Resolves an output entry to a file path: plain paths as they are, "file:" URLs with an empty
// host or "localhost" to their (percent-decoded) path. Other hosts, queries and fragments fail.
Result<std::string> outputFilePath(std::string_view entry);

// The directory that must exist before `entry` can be opened ("." for stdout/stderr and bare
// names).
std::string outputDirectory(std::string_view entry);

}  // namespace kap::logger
