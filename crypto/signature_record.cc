/*
 * Writes and reads the fixed-size signature record and checks one against content and a list of
 * public keys. The first 20 bytes come from signedPrefix both for the stored record and for the
 * signed message, so the two cannot drift apart. A check parses the record, compares its kind,
 * looks up its key, verifies the signature and last compares the data version; the first step that
 * fails decides the code. Nothing is kept between calls.
 */
#include "crypto/signature_record.h"

#include "base/little_endian.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kiln {
namespace {

constexpr size_t kMagicOffset = 0;
constexpr size_t kLayoutOffset = 4;
constexpr size_t kKeyIdOffset = 8;
constexpr size_t kDataVersionOffset = 16;
constexpr size_t kSignedPrefixSize = 20;
constexpr size_t kSignatureOffset = kSignedPrefixSize;
// These tie the offsets to the field sizes: 8 + 8 = 16 for the key id and 20 + 64 = 84 for the
// signature. A field of another size fails the build instead of running into the next one.
static_assert(kKeyIdOffset + kKeyIdSize == kDataVersionOffset);
static_assert(kSignatureOffset + kEd25519SignatureSize == kSignatureRecordSize);

constexpr std::array<uint8_t, 4> kDatabaseMagic = {'A', 'M', 'S', 'D'};
constexpr std::array<uint8_t, 4> kUpdateMagic = {'A', 'M', 'S', 'U'};

const std::array<uint8_t, 4>& magicOf(SignedKind kind) {
  // A third SignedKind would get the update magic here, so it needs its own branch in this place
  // and in parse.
  return kind == SignedKind::kDatabaseFile ? kDatabaseMagic : kUpdateMagic;
}

std::array<uint8_t, kSignedPrefixSize> signedPrefix(SignedKind kind, const KeyId& keyId,
                                                    int32_t dataVersion) {
  std::array<uint8_t, kSignedPrefixSize> prefix{};
  std::memcpy(&prefix[kMagicOffset], magicOf(kind).data(), 4);
  storeLe32(&prefix[kLayoutOffset], kSignatureLayoutVersion);
  std::memcpy(&prefix[kKeyIdOffset], keyId.data(), keyId.size());
  // The cast keeps the bits of a negative version: -1 is stored as ff ff ff ff, and parse casts it
  // back to -1.
  storeLe32(&prefix[kDataVersionOffset], static_cast<uint32_t>(dataVersion));
  return prefix;
}

}  // namespace

std::array<uint8_t, 52> signedMessage(SignedKind kind, const KeyId& keyId, int32_t dataVersion,
                                      std::span<const uint8_t> content) {
  static_assert(kSignedPrefixSize + 32 == 52);
  std::array<uint8_t, kSignedPrefixSize + 32> message{};
  std::array<uint8_t, kSignedPrefixSize> prefix = signedPrefix(kind, keyId, dataVersion);
  std::array<uint8_t, 32> digest = sha256(content);
  std::memcpy(message.data(), prefix.data(), prefix.size());
  std::memcpy(message.data() + prefix.size(), digest.data(), digest.size());
  return message;
}

std::vector<uint8_t> SignatureRecord::encode() const {
  std::array<uint8_t, kSignedPrefixSize> prefix = signedPrefix(kind, keyId, dataVersion);
  std::vector<uint8_t> bytes(kSignatureRecordSize);
  std::memcpy(bytes.data(), prefix.data(), prefix.size());
  std::memcpy(bytes.data() + kSignatureOffset, signature.data(), signature.size());
  return bytes;
}

std::optional<SignatureRecord> SignatureRecord::parse(std::span<const uint8_t> bytes) {
  // The exact size has to be settled first: the magic comparisons and the fixed offsets below read
  // without a bounds check of their own.
  if (bytes.size() != kSignatureRecordSize) return std::nullopt;
  SignatureRecord record;
  if (std::equal(kDatabaseMagic.begin(), kDatabaseMagic.end(), bytes.begin())) {
    record.kind = SignedKind::kDatabaseFile;
  } else if (std::equal(kUpdateMagic.begin(), kUpdateMagic.end(), bytes.begin())) {
    record.kind = SignedKind::kUpdateList;
  } else {
    return std::nullopt;
  }
  if (loadLe32(&bytes[kLayoutOffset]) != kSignatureLayoutVersion) return std::nullopt;
  std::memcpy(record.keyId.data(), &bytes[kKeyIdOffset], record.keyId.size());
  record.dataVersion = static_cast<int32_t>(loadLe32(&bytes[kDataVersionOffset]));
  std::memcpy(record.signature.data(), &bytes[kSignatureOffset], record.signature.size());
  // The record is well formed, no more: neither its key id nor its signature has been checked
  // here.
  return record;
}

std::string SignatureCheck::text() const {
  std::string key = "key " + (keyId.empty() ? std::string("?") : keyId);
  switch (code) {
    case kSignatureValid:
      return "signed by " + key;
    case kSignatureMalformed:
      return "not a signature record";
    case kSignatureWrongKind:
      return "a signature for another kind of file, by " + key;
    case kSignatureUnknownKey:
      return "signed by " + key + ", which is not trusted";
    case kSignatureMismatch:
      return "the signature of " + key + " does not match these bytes";
    case kSignatureVersionMismatch:
      return "signed by " + key + " for another data version";
    case kSignatureAbsent:
      return "no signature file";
    default:
      return "unknown signature result";
  }
}

SignatureCheck checkSignature(std::span<const uint8_t> record, SignedKind kind, int32_t dataVersion,
                              std::span<const uint8_t> content,
                              std::span<const Ed25519PublicKey> keys) {
  SignatureCheck check;
  std::optional<SignatureRecord> parsed = SignatureRecord::parse(record);
  // A new SignatureCheck already says kSignatureMalformed with an empty key id, which text() would
  // show as "?".
  if (!parsed) return check;
  check.keyId = keyIdText(parsed->keyId);
  if (parsed->kind != kind) {
    check.code = kSignatureWrongKind;
    return check;
  }
  // The key id is just the record's claim and picks the key to try; the verification below proves
  // it. An empty list ends as kSignatureUnknownKey.
  auto key = std::find_if(keys.begin(), keys.end(),
                          [&](const Ed25519PublicKey& k) { return k.id() == parsed->keyId; });
  if (key == keys.end()) {
    check.code = kSignatureUnknownKey;
    return check;
  }
  // The message is rebuilt with the record's own version, not the caller's. A genuine record for
  // version 6 checked against 5 therefore verifies and ends as kSignatureVersionMismatch; with the
  // caller's version it would look like kSignatureMismatch.
  if (!key->verify(signedMessage(kind, parsed->keyId, parsed->dataVersion, content),
                   parsed->signature)) {
    check.code = kSignatureMismatch;
    return check;
  }
  check.code = parsed->dataVersion == dataVersion ? kSignatureValid : kSignatureVersionMismatch;
  return check;
}

}  // namespace kiln
