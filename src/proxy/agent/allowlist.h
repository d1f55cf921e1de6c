// The fixed allowlist of agent commands and the parameter keys the command policy owns.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kap::agent {

// What the policy does for one allowed command.
struct Command {
  bool needUser = false;            // "user" is set to the token's user name
  bool needFiltering = false;       // "site_search" is set to the token's site path
  bool needPathValidation = false;  // "path" must lie inside the token's site path
};

// Command text (the words joined by single blanks) to its entry; built once, never changed.
const std::unordered_map<std::string, Command>& allowedCommands();

// The parameter keys the policy owns, in the order they are checked.
inline constexpr std::array<std::string_view, 3> reservedParamKeys = {"user", "path",
                                                                      "site_search"};

}  // namespace kap::agent
