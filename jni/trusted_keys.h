// The trusted publisher keys this JNI library was built with: the CMake cache variable
// AMSCAN_TRUSTED_KEYS (PEM public key files, or 64 hexadecimal digits of raw Ed25519 keys),
// embedded at build time. With none, every update and database is taken as it comes; with any,
// updates must be signed by one of them and a database's "<path>.sig", when present, must check
// out (database/signature_checks.h). No environment variable changes this: whoever can set the
// environment of the app must not be able to switch the checks off.
// Any thread.
#ifndef AMSCAN_JNI_TRUSTED_KEYS_H_
#define AMSCAN_JNI_TRUSTED_KEYS_H_

#include "crypto/signature_record.h"

#include <span>
#include <string_view>

namespace kiln {

// The embedded texts, one per key; empty for a library built without keys. Defined in the source
// cmake/embed_trusted_keys.cmake writes.
std::span<const std::string_view> builtInTrustedKeyTexts();

// The embedded keys as the database layer takes them: `required` when any text was embedded,
// with every text that parses as a key (one that does not is dropped, never waived).
const TrustedKeys& builtInTrustedKeys();

}  // namespace kiln

#endif  // AMSCAN_JNI_TRUSTED_KEYS_H_
