// SignatureRecord is a publisher's detached signature of one database file or one update list,
// and TrustedKeys the set of publishers whose signatures a reader accepts.
//
// The record is 84 bytes, integers little-endian:
//
//   offset  size  field
//        0     4  magic: "AMSD" signs a database file, "AMSU" an update list ("vil" packet)
//        4     4  layout version, 1
//        8     8  key id of the signer (ed25519_public_key.h)
//       16     4  dataVersion of what is signed: the database header's, or the update's
//       20    64  Ed25519 signature of bytes 0..19 followed by the SHA-256 of the signed bytes
//
// The magic keeps a database signature from passing for an update signature and back; the
// signed prefix binds the key id and the data version to the bytes. A database signature is the
// whole content of "<database>.sig"; an update signature travels in VirusServerInfo tag 7.
//
// Pure functions over caller buffers; any thread.
#ifndef AMSCAN_CRYPTO_SIGNATURE_RECORD_H_
#define AMSCAN_CRYPTO_SIGNATURE_RECORD_H_

#include "crypto/ed25519_public_key.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiln {

// Signing is the tools' (ed25519_signer.h, which needs OpenSSL); readers only check.
class Ed25519Signer;

inline constexpr size_t kSignatureRecordSize = 84;
inline constexpr uint32_t kSignatureLayoutVersion = 1;

enum class SignedKind { kDatabaseFile, kUpdateList };

struct SignatureRecord {
  SignedKind kind = SignedKind::kDatabaseFile;
  KeyId keyId{};
  int32_t dataVersion = 0;
  Ed25519Signature signature{};

  // The 84 bytes above.
  std::vector<uint8_t> encode() const;
  // The record in `bytes`; nullopt unless they are exactly one record of layout version 1 with
  // a known magic.
  static std::optional<SignatureRecord> parse(std::span<const uint8_t> bytes);
};

// The publishers whose signatures are accepted. With `required` false (the default) nothing is
// checked and everything is taken as it comes. With `required` true only what one of `keys`
// signed is taken; when no key is usable (none given, or none parsed), nothing is. A database
// file that has no signature file at all is taken under `required` unless `signedFilesOnly` is
// set too: a reader with built-in keys keeps working with the unsigned databases already in
// place, while a person who names keys asked for a signed database.
struct TrustedKeys {
  bool required = false;
  bool signedFilesOnly = false;
  std::vector<Ed25519PublicKey> keys;
};

// Results of checkSignature.
inline constexpr int kSignatureValid = 0;
inline constexpr int kSignatureMalformed = -1;        // not a record of the layout above
inline constexpr int kSignatureWrongKind = -2;        // a record for the other kind of content
inline constexpr int kSignatureUnknownKey = -3;       // signed by a key that is not trusted
inline constexpr int kSignatureMismatch = -4;         // does not verify over these bytes
inline constexpr int kSignatureVersionMismatch = -5;  // valid, but for another data version
inline constexpr int kSignatureAbsent = -6;           // no signature file where one is required

// The outcome of a check: a code and, once the record parsed, the id of the key it names.
struct SignatureCheck {
  int code = kSignatureMalformed;
  std::string keyId;
  // A short sentence for people, e.g. "signed by key 0123456789abcdef".
  std::string text() const;
};

// What the Ed25519 signature of a record covers: bytes 0..19 of the record, then the SHA-256 of
// `content`. Signing the digest rather than the content keeps the message small for a database of
// many megabytes.
std::array<uint8_t, 52> signedMessage(SignedKind kind, const KeyId& keyId, int32_t dataVersion,
                                      std::span<const uint8_t> content);

// The record signing `content` (the exact bytes) as `kind` with `dataVersion`; nullopt when
// OpenSSL fails. Defined with the signer (ed25519_signer.cc).
std::optional<SignatureRecord> signContent(const Ed25519Signer& signer, SignedKind kind,
                                           int32_t dataVersion, std::span<const uint8_t> content);

// Checks that `record` is a signature of `kind` over exactly `content`, by one of `keys`, for
// `dataVersion`. Checks in that order, so kSignatureVersionMismatch means a genuine signature of
// these bytes naming another version.
SignatureCheck checkSignature(std::span<const uint8_t> record, SignedKind kind, int32_t dataVersion,
                              std::span<const uint8_t> content,
                              std::span<const Ed25519PublicKey> keys);

}  // namespace kiln

#endif  // AMSCAN_CRYPTO_SIGNATURE_RECORD_H_
