// The signature records of database files ("<database>.sig") and updates ("vsi" tag 7), checked
// against one trusted key. Input: one byte choosing the kind (even: database file, odd: update
// list), then up to 84 bytes of record, then the signed content. A record that parses must
// encode back to its bytes, and a check may pass only for the very record the trusted key makes
// for that content (Ed25519 is deterministic), so no other bytes can pass for a signature.
#include "crypto/ed25519_signer.h"
#include "crypto/signature_record.h"

#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  static const std::optional<Ed25519Signer> signer =
      Ed25519Signer::fromPem(fuzz::kFuzzPublisherKeyPem);
  fuzz::check(signer.has_value(), "the fuzz publisher key does not load");
  if (size == 0) return 0;
  const SignedKind kind = data[0] % 2 == 0 ? SignedKind::kDatabaseFile : SignedKind::kUpdateList;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::span<const uint8_t> record = rest.first(std::min(rest.size(), kSignatureRecordSize));
  const std::span<const uint8_t> content = rest.subspan(record.size());

  const std::optional<SignatureRecord> parsed = SignatureRecord::parse(record);
  if (parsed) {
    const std::vector<uint8_t> encoded = parsed->encode();
    fuzz::check(std::equal(encoded.begin(), encoded.end(), record.begin(), record.end()),
                "a parsed record does not encode back to its bytes");
  }
  const int32_t version = parsed ? parsed->dataVersion : 0;
  const std::vector<Ed25519PublicKey> keys = {signer->publicKey()};
  const SignatureCheck check = checkSignature(record, kind, version, content, keys);
  fuzz::check(check.code <= kSignatureValid && check.code >= kSignatureVersionMismatch,
              "a check gave an unknown code");
  if (check.code == kSignatureValid) {
    const std::optional<SignatureRecord> genuine = signContent(*signer, kind, version, content);
    fuzz::check(genuine && genuine->encode() == std::vector<uint8_t>(record.begin(), record.end()),
                "a record the key did not make passed the check");
  }
  return 0;
}
