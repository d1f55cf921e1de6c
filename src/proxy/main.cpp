// Entry point of korvane-agent-proxy: --version, --help and --check answer at once; without
// arguments everything else starts in run().
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "build_info.h"
#include "common/base/strfmt.h"
#include "proxy/check/check.h"
#include "proxy/config/config.h"
#include "proxy/service.h"

namespace {

// Shared by the help text and the error for a bad argument. It views a whole string literal, so
// its data() ends in a NUL and can be printed with %s.
constexpr std::string_view kUsageLine = "usage: korvane-agent-proxy [--help | --version | --check]";

void printHelp() {
  std::string text = std::string(kUsageLine) +
                     "\n\n"
                     "Lets callers who must not hold full rights use the local security agent.\n"
                     "Takes no other arguments: every setting comes from the environment.\n"
                     "SIGTERM or SIGINT stops it gracefully; SIGHUP reopens its log files.\n"
                     "--check reads the settings as a start would, reports each one it cannot\n"
                     "use and each input it would miss (secrets, KAID, KAID token, API key,\n"
                     "flags, tags, log outputs, agent socket, broker URL), starts nothing and\n"
                     "exits 0 when a start would serve every endpoint, else 1. Run it as the\n"
                     "service's user with the unit's environment (see korvane-agent-proxy(8)).\n"
                     "See korvane-agent-proxy(8).\n\n"
                     "Settings (environment variables):\n";
  // The first pass finds the longest variable name and the second pads to it, so the meanings line
  // up. With a longest name of 20, a name of 15 gets 20 + 2 - 15 = 7 spaces; the unsigned
  // subtraction cannot wrap, as no name exceeds width.
  size_t width = 0;
  for (const auto& s : kap::config::SettingsHelp()) width = std::max(width, s.Variable.size());
  for (const auto& s : kap::config::SettingsHelp()) {
    text += "  ";
    text += s.Variable;
    text.append(width + 2 - s.Variable.size(), ' ');
    text += s.Meaning;
    text += '\n';
  }
  std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Also covers an argc of 0, so argv[1] is read only when an argument exists.
  if (argc <= 1) return kap::proxy::run();
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--version") {
    std::printf("korvane-agent-proxy %s\n", kap::build::kVersion);
    return 0;
  }
  if (argc == 2 && first == "--help") {
    printHelp();
    return 0;
  }
  if (argc == 2 && first == "--check") return kap::check::RunCheck();
  // A known option followed by more, or anything else: the first argument that cannot be used.
  const bool firstKnown = first == "--version" || first == "--help" || first == "--check";
  // A known option gets here only with argc of 3 or more, since the branches above return when it
  // stands alone; argv[2] therefore exists. Both "--help x" and "x --help" report x.
  const std::string bad = kap::quote(firstKnown ? argv[2] : argv[1]);
  std::fprintf(stderr, "korvane-agent-proxy: unexpected argument %s (%s)\n", bad.c_str(),
               kUsageLine.data());
  // Differs from the 0 and 1 that the help text gives for --check, so a script can tell a mistyped
  // command from a failed check.
  return 2;
}
