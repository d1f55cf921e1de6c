/*
 * Gives a finished log line the shape journald expects and tells whether a descriptor leads there;
 * Core::open asks the second question, and Core::writeLine uses the first.
 */
#include "common/logger/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kap::logger {

int journalPriority(Level l) {
  // Ordered comparisons also place values without a name: 3 and 4 lie below Fatal (5), so they get
  // priority 3 like Error.
  if (l <= Level::Debug) return 7;
  if (l == Level::Info) return 6;
  if (l == Level::Warn) return 4;
  if (l < Level::Fatal) return 3;
  return 2;
}

std::string journalLine(Level l, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 8);
  fmt::format_to(std::back_inserter(out), "<{}>", journalPriority(l));
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

bool isJournalStream(int fd) {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  std::string_view s(v);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view t, uint64_t& out) {
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be digits: an empty half, "12x" or an overflowing number makes the
    // stream count as not the journal.
    return !t.empty() && ec == std::errc() && ptr == t.data() + t.size();
  };
  uint64_t dev = 0, ino = 0;
  if (!number(s.substr(0, colon), dev) || !number(s.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

}  // namespace kap::logger
