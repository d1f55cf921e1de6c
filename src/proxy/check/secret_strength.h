// How strong the signing secrets are: the one rule that start-up, `--check` and the status line
// share.
//
//   if (std::string weak = WeakSecrets(*pair); !weak.empty()) warn(weak);
#pragma once

#include <cstddef>
#include <string>

#include "proxy/auth/secret_manager.h"

namespace kap::check {

// A signing secret shorter than this many bytes can be guessed more cheaply than the HMAC-SHA256
// key it stands for; the package's own secret is 32 random bytes written as 64 hex digits.
inline constexpr size_t kStrongSecretBytes = 32;

// "the current secret is 5 bytes" / "the old secret is 7 bytes" / both joined with "and"; empty
// when every secret of the pair is long enough (an absent old secret counts as long enough).
std::string WeakSecrets(const auth::Secrets& pair);

}  // namespace kap::check
