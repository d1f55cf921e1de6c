/*
 * Compares byte lengths with one threshold and words the result; 31 bytes are reported, 32 are
 * not.
 */
#include "proxy/check/secret_strength.h"

#include <fmt/format.h>

namespace kap::check {

std::string WeakSecrets(const auth::Secrets& pair) {
  std::string text;
  if (!pair.Current.empty() && pair.Current.size() < kStrongSecretBytes) {
    text = fmt::format("the current secret is {} bytes", pair.Current.size());
  }
  // Each part stands alone, so "and" appears only after a first one.
  if (!pair.Old.empty() && pair.Old.size() < kStrongSecretBytes) {
    if (!text.empty()) text += " and ";
    text += fmt::format("the old secret is {} bytes", pair.Old.size());
  }
  return text;
}

}  // namespace kap::check
