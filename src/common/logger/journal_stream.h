// The form the systemd journal's stream reader wants when standard output is connected to it.
//
//   if (isJournalStream(STDOUT_FILENO)) text = journalLine(Level::Warn, line);  // "<4>..."
#pragma once

#include <string>
#include <string_view>

#include "common/logger/logger.h"

namespace kap::logger {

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

}  // namespace kap::logger
