/*
 * Holds the fixed table of agent commands, keyed by their words joined with single spaces, with
 * three flags for what each command needs. It is built on the first call and then shared by
 * reference.
 */
#include "proxy/agent/allowlist.h"

namespace kap::agent {

// A lookup must match the whole key: "malware read" is found, "malware" alone is not. For "malware
// read" the flags {true, false, true} mean a user and path validation are needed, but no
// filtering. The flags are positional, so their order must follow the fields of Command.
const std::unordered_map<std::string, Command>& allowedCommands() {
  // {needUser, needFiltering, needPathValidation}
  static const std::unordered_map<std::string, Command> commands = {
      {"backup-systems status", {true, false, false}},
      {"config show", {true, false, false}},
      {"feature-management get", {true, false, false}},
      {"get-package-versions", {false, false, false}},
      {"malware malicious diff", {true, false, false}},
      {"malware malicious list", {true, true, false}},
      {"malware on-demand list-user", {true, false, false}},
      {"malware on-demand status-user", {true, false, false}},
      {"malware read", {true, false, true}},
      {"malware user list", {true, false, false}},
      {"mykorvane status", {true, false, false}},
      {"permissions list", {true, false, false}},
      {"proactive details", {true, false, false}},
      {"proactive ignore list", {true, false, false}},
      {"proactive list", {true, true, false}},
      {"uam add", {true, false, false}},
      {"uam delete", {true, false, false}},
      {"uam edit", {true, false, false}},
      {"uam list", {true, false, false}},
      {"uam counters", {true, false, false}},
      {"uam test", {true, false, false}},
      {"uam domains", {true, false, false}},
      {"uam service settings get", {true, false, false}},
      {"uam service visibility get", {true, false, false}},
      {"wordpress-plugin list-incidents", {true, true, false}},
      {"wordpress-plugin list-sites", {true, false, false}},
      {"wordpress-plugin rules disable", {true, false, false}},
      {"wordpress-plugin rules enable", {true, false, false}},
      {"wordpress-plugin rules list-disabled", {true, false, false}},
  };
  // The static is initialised once even under concurrent first calls.
  return commands;
}

}  // namespace kap::agent
