/*
 * Parses the embedded key texts once, on first use, into one shared static; C++ makes that
 * initialization thread-safe.
 */
#include "jni/trusted_keys.h"

#include <optional>

namespace kiln {
namespace {

TrustedKeys parseBuiltInKeys() {
  TrustedKeys trusted;
  for (std::string_view text : builtInTrustedKeyTexts()) {
    // Set before parsing, so an unreadable text still leaves it true.
    trusted.required = true;
    if (std::optional<Ed25519PublicKey> key = Ed25519PublicKey::fromText(text)) {
      trusted.keys.push_back(*key);
    }
  }
  return trusted;
}

}  // namespace

const TrustedKeys& builtInTrustedKeys() {
  static const TrustedKeys trusted = parseBuiltInKeys();
  return trusted;
}

}  // namespace kiln
