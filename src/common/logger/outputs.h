// The output set of one built logger: where its lines go, its minimum level and its sampling.
// Internal to the logger and its tests; modules log through logger.h.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/errors.h"
#include "common/logger/logger.h"
#include "common/logger/sampler.h"

namespace kap::logger {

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
  std::vector<Error> reopenFiles();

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
