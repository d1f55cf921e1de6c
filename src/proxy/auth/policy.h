// User-name and path policy: which accounts may hold tokens and which paths a token may touch.
// Pure functions over fixed tables built once; safe from any thread, no file-system access.
#pragma once

#include <string>
#include <string_view>

#include "proxy/auth/claims.h"

namespace kap::auth {

// Non-empty and every byte an ASCII letter, digit, '_', '.' or '-'.
bool IsValidUsername(std::string_view name);
// One of the fixed system accounts, ignoring ASCII letter case.
bool IsSystemUsername(std::string_view name);
// A ".." component in the path as given or after lexical cleaning.
bool containsPathTraversal(std::string_view path);
// After lexical cleaning: inside a system or service directory, or through a credential-bearing
// name such as ".ssh" or ".env".
bool IsSensitiveSystemPath(std::string_view path);
// A byte of the C0 controls (U+0000 to U+001F) or DEL (U+007F). The agent reads texts as C
// strings, so a NUL would end a path or a key early there, after our checks saw all of it.
bool ContainsControlCharacter(std::string_view text);
// `path` holds no control character, passes the two tests above and lies inside
// claims.SitePath, compared on the raw bytes: equal to it, or it followed by a slash.
bool PathAllowed(const Claims& claims, std::string_view path);

// Purely textual normalisation of a slash-separated path: repeated slashes collapse, "." drops,
// ".." removes the component before it (and disappears right after the root), no trailing slash
// except for "/", and "." for an empty result.
std::string cleanPath(std::string_view path);

}  // namespace kap::auth
