#include "common/logger/outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/logger/journal_stream.h"
#include "common/logger/line_encoder.h"

namespace kap::logger {

namespace {

// Writes all of `data` to fd. SIGPIPE is kept from ending the process when a reader of a pipe
// or socket output has gone away: a failed write must never stop the service.
int writeAll(const Core::Output& o, std::string_view data) {
  sigset_t pipeSet, old;
  bool masked = false;
  bool wasPending = false;
  if (o.pipe) {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE);
    masked = pthread_sigmask(SIG_BLOCK, &pipeSet, &old) == 0;
  }
  int err = 0;
  while (!data.empty()) {
    ssize_t n = o.socket ? ::send(o.fd, data.data(), data.size(), MSG_NOSIGNAL)
                         : ::write(o.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (masked) {
    if (err == EPIPE && !wasPending) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return err;
}

// The backstop for every call site: no message or field text longer than this is written
// whole. Call sites bound caller text far below it (strfmt.h's logText); this only stops one
// that was missed from growing the log without bound.
constexpr size_t kBackstopBytes = 4096;

bool oversized(const Entry& e) {
  if (e.message.size() > kBackstopBytes) return true;
  for (const Field& f : e.fields) {
    if (const auto* s = std::get_if<std::string>(&f.value); s && s->size() > kBackstopBytes) {
      return true;
    }
    if (const auto* err = std::get_if<Error>(&f.value);
        err && err->text().size() > kBackstopBytes) {
      return true;
    }
  }
  return false;
}

// The first kBackstopBytes bytes of `s` without splitting a character, then "…(N bytes)" with
// the full length, as caller text past its limit is marked everywhere in the log.
std::string cutText(std::string_view s) {
  size_t keep = kBackstopBytes;
  // Back to the start of the character at the cut (at most three continuation bytes).
  for (int i = 0; i < 3 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80; ++i) --keep;
  std::string out(s.substr(0, keep));
  out += "\xE2\x80\xA6(";  // …
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

// An entry whose over-long texts are cut, with the storage the cut texts live in.
struct CutEntry {
  std::string message;
  std::vector<Field> fields;
  Entry entry;
};

std::unique_ptr<CutEntry> cutOversized(const Entry& e) {
  if (!oversized(e)) [[likely]] {
    return nullptr;
  }
  auto cut = std::make_unique<CutEntry>();
  cut->message = e.message.size() > kBackstopBytes ? cutText(e.message) : std::string(e.message);
  cut->fields.assign(e.fields.begin(), e.fields.end());
  for (Field& f : cut->fields) {
    if (auto* s = std::get_if<std::string>(&f.value); s && s->size() > kBackstopBytes) {
      *s = cutText(*s);
    } else if (auto* err = std::get_if<Error>(&f.value);
               err && err->text().size() > kBackstopBytes) {
      f.value = cutText(err->text());
    }
  }
  cut->entry = e;
  cut->entry.message = cut->message;
  cut->entry.fields = cut->fields;
  return cut;
}

}  // namespace

Result<std::string> outputFilePath(std::string_view entry) {
  if (!entry.starts_with("file:")) return std::string(entry);
  std::string_view rest = entry.substr(5);
  if (rest.find('?') != std::string_view::npos) {
    return fail(newError("query parameters are not allowed in file URLs"));
  }
  if (rest.find('#') != std::string_view::npos) {
    return fail(newError("fragments are not allowed in file URLs"));
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") {
      return fail(newError("file URLs must leave the host empty or use localhost"));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (rest.empty()) return fail(newError("file URL without a path"));
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      auto hexv = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      if (i + 2 >= rest.size() + 0 || hexv(rest[i + 1]) < 0 || hexv(rest[i + 2]) < 0) {
        return fail(newError("invalid escape in file URL"));
      }
      path.push_back(static_cast<char>(hexv(rest[i + 1]) * 16 + hexv(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

std::string outputDirectory(std::string_view entry) {
  std::string path(entry);
  if (entry.starts_with("file:")) {
    auto p = outputFilePath(entry);
    // A malformed URL fails later, when it is opened; its directory is not ours to create.
    if (!p) return ".";
    path = *p;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Core::Core(bool debug, Level level, int64_t initial, int64_t thereafter)
    : debug_(debug), level_(debug ? Level::Debug : level) {
  if (!debug) {
    sampler_ = std::make_unique<Sampler>(std::chrono::seconds(1), initial > 0 ? initial : 25,
                                         thereafter > 0 ? thereafter : 25);
  }
}

Core::~Core() {
  for (Output& o : outputs_) {
    if (o.owned) ::close(o.fd);
  }
}

Result<std::shared_ptr<Core>> Core::open(bool debug, const std::vector<std::string>& outputs,
                                         Level level, int64_t samplingInitial,
                                         int64_t samplingThereafter) {
  std::shared_ptr<Core> core(new Core(debug, level, samplingInitial, samplingThereafter));
  std::vector<std::string> entries = outputs;
  if (entries.empty()) entries.push_back("stderr");
  for (const std::string& entry : entries) {
    Output o;
    o.entry = entry;
    if (entry == "stdout") {
      o.fd = STDOUT_FILENO;
      o.journal = isJournalStream(STDOUT_FILENO);
      core->hasJournal_ = core->hasJournal_ || o.journal;
    } else if (entry == "stderr") {
      o.fd = STDERR_FILENO;
    } else {
      auto path = outputFilePath(entry);
      if (!path) {
        return fail(newError(
            fmt::format("cannot open log output {}: {}", kap::quote(entry), path.error().text())));
      }
      int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        int err = errno;
        return fail(
            newError(fmt::format("cannot open log output {}: open {}: {}", kap::quote(entry),
                                 kap::quote(*path), errnoText(err, ErrnoStyle::System))));
      }
      o.fd = fd;
      o.owned = true;
      o.path = *path;
    }
    struct stat st {};
    if (fstat(o.fd, &st) == 0) {
      o.socket = S_ISSOCK(st.st_mode);
      o.pipe = S_ISFIFO(st.st_mode);
    }
    core->outputs_.push_back(std::move(o));
  }
  return core;
}

void Core::write(const Entry& in) {
  std::unique_ptr<CutEntry> cut = cutOversized(in);  // null on the common path
  const Entry& e = cut ? cut->entry : in;
  if (sampler_) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch());
    if (!sampler_->check(e.level, e.message, ns.count())) return;
  }
  writeLine(e.level, formatLine(e, debug_));
}

void Core::writeLine(Level l, std::string_view text) {
  // Built before the lock: only outputs that are the journal take this form.
  const std::string journalText = hasJournal_ ? journalLine(l, text) : std::string();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<size_t, int>> failed;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Output& o = outputs_[i];
    if (int err = writeAll(o, o.journal ? std::string_view(journalText) : text)) {
      failed.emplace_back(i, err);
    }
  }
  // A failed write is reported on the outputs that still work; logging goes on.
  for (const auto& [idx, err] : failed) {
    std::string note;
    appendTime(note, std::chrono::system_clock::now());
    note += fmt::format(" write error: {}: {}\n", kap::logSafe(outputs_[idx].entry),
                        errnoText(err, ErrnoStyle::System));
    for (size_t i = 0; i < outputs_.size(); ++i) {
      bool alsoFailed = false;
      for (const auto& f : failed) alsoFailed = alsoFailed || f.first == i;
      if (alsoFailed) continue;
      writeAll(outputs_[i], outputs_[i].journal ? journalLine(Level::Error, note) : note);
    }
  }
}

std::vector<Error> Core::reopenFiles() {
  std::vector<Error> errs;
  // The list of outputs and their paths never change after open; only the file behind an
  // output's descriptor does, and only under the lock.
  for (Output& o : outputs_) {
    if (!o.owned) continue;
    int fd = ::open(o.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      errs.push_back(
          newError(fmt::format("cannot reopen log output {}: open {}: {}", kap::quote(o.entry),
                               kap::quote(o.path), errnoText(err, ErrnoStyle::System))));
      continue;
    }
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The output keeps its descriptor number; the new file takes the old one's place
      // atomically, so a writer never sees a closed or half-replaced descriptor.
      if (dup3(fd, o.fd, O_CLOEXEC) < 0) {
        int err = errno;
        errs.push_back(newError(fmt::format("cannot reopen log output {}: {}", kap::quote(o.entry),
                                            errnoText(err, ErrnoStyle::System))));
      } else if (known) {
        o.socket = S_ISSOCK(st.st_mode);
        o.pipe = S_ISFIFO(st.st_mode);
      }
    }
    ::close(fd);
  }
  return errs;
}

Error Core::sync() { return {}; }

}  // namespace kap::logger
