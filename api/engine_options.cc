/*
 * Translates between the public API and the engine in both directions: options go in, load results
 * come out as statuses. engineOptions builds the engine's options in a local value and hands them
 * over only when the target SDK and every trusted key have been accepted. databaseStatus takes its
 * code from codeOf and its wording from the engine. Nothing is kept between calls.
 */
#include "api/engine_options.h"

#include "crypto/ed25519_public_key.h"

#include <cstring>
#include <optional>
#include <string>

namespace amscan {
namespace {

// Several engine causes share one public code, so the exact cause survives only in the message
// text. The switch has no default, which lets a compiler warn when a new error is left out.
Status::Code codeOf(kiln::DbLoadError error) {
  switch (error) {
    case kiln::DbLoadError::kNone:
      return Status::Code::kOk;
    case kiln::DbLoadError::kCannotOpen:
      return Status::Code::kCannotOpen;
    case kiln::DbLoadError::kReadFailed:
      return Status::Code::kIoError;
    case kiln::DbLoadError::kNotRegularFile:
    case kiln::DbLoadError::kNotADatabase:
    case kiln::DbLoadError::kNoBody:
      return Status::Code::kNotADatabase;
    case kiln::DbLoadError::kTooLarge:
    case kiln::DbLoadError::kBodyDoesNotDecode:
      return Status::Code::kCorrupt;
    case kiln::DbLoadError::kNoMemory:
      return Status::Code::kNoMemory;
    case kiln::DbLoadError::kDoesNotDecipher:
      return Status::Code::kWrongPassphrase;
    case kiln::DbLoadError::kSignatureRefused:
      return Status::Code::kSignatureRefused;
  }
  // Reached only by a value that matches no case; it is reported as a failure, never as ok.
  return Status::Code::kCorrupt;
}

}  // namespace

Status engineOptions(const Options& options, kiln::ScanOptions* out) {
  kiln::ScanOptions engine;
  const PackageLimits& limits = options.limits;
  engine.apk.maxZipEntries = limits.maxZipEntries;
  engine.apk.maxDirectoryBytes = limits.maxDirectoryBytes;
  engine.apk.maxDexImages = limits.maxDexImages;
  engine.apk.maxEntryBytes = limits.maxEntryBytes;
  engine.apk.maxTotalBytes = limits.maxTotalBytes;
  engine.apk.maxNameBytes = limits.maxNameBytes;
  engine.apk.strictFormats = options.strictFormats;
  // 0 means not set and keeps the engine's default. The highest known SDK itself is accepted.
  if (options.targetSdk != 0) {
    if (options.targetSdk > kiln::kMaxTargetSdk) {
      return Status(Status::Code::kInvalidArgument, "target SDK above " +
                                                        std::to_string(kiln::kMaxTargetSdk) + ": " +
                                                        std::to_string(options.targetSdk));
    }
    engine.apk.targetSdk = options.targetSdk;
  }
  if (options.passphrase.has_value()) engine.passphrase = *options.passphrase;
  engine.indexCacheDirectory = options.indexCacheDirectory;
  for (const std::string& text : options.trustedKeys) {
    const std::optional<kiln::Ed25519PublicKey> key = kiln::Ed25519PublicKey::fromText(text);
    if (!key.has_value()) {
      // The quoted text is cut at 80 characters: 64 hex digits fit whole, while a long PEM text is
      // shortened.
      return Status(
          Status::Code::kInvalidArgument,
          "trusted key is neither a PEM public key nor 64 hex digits: " + text.substr(0, 80));
    }
    engine.trustedKeys.keys.push_back(*key);
  }
  // One key is enough to make a signature required, and an empty list leaves it off, so this must
  // come after the loop.
  engine.trustedKeys.required = !engine.trustedKeys.keys.empty();
  engine.trustedKeys.signedFilesOnly = options.signedFilesOnly;
  *out = std::move(engine);
  return Status();
}

Status databaseStatus(const kiln::DbLoadResult& result, const std::string& path) {
  if (result.ok()) return Status();
  std::string message = path + ": " + kiln::dbLoadErrorText(result.error());
  // 0 means that no system call failed, and the brackets are then left out.
  if (result.systemError() != 0) {
    message += std::string(" (") + std::strerror(result.systemError()) + ")";
  }
  return Status(codeOf(result.error()), std::move(message));
}

}  // namespace amscan
