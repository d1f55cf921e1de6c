// The configuration check behind `korvane-agent-proxy --check`: reads the environment as a start
// does, then looks at every input a start would use, without starting anything, without opening
// anything for writing and without creating anything.
//
//   for (const std::string& line : kap::check::CheckConfiguration(kap::config::LoadConfig()))
//     std::puts(line.c_str());
#pragma once

#include <string>
#include <vector>

#include "proxy/config/config.h"

namespace kap::check {

// One line for every setting a start could not use and every input it would miss or could not
// read (signing secrets and their strength, KAID, KAID token, API key, feature flags and
// error-report tags as JSON, log outputs, the agent's socket, the broker URL). Empty when a start
// would serve every endpoint as configured. Runs as the calling user: run it as the service's
// user to see what the service sees.
std::vector<std::string> CheckConfiguration(const config::Config& cfg);

// Prints the lines of CheckConfiguration and a closing verdict to standard output; returns the
// exit status: 0 with nothing to report, 1 otherwise.
int RunCheck();

}  // namespace kap::check
