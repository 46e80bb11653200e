// The APK Signing Block reader. The first four input bytes are the central directory offset
// (little-endian), the rest is the archive the block is searched in. A certificate found, and
// every signer and past signer listed, must lie inside the archive.
#include "apk/signing_block.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  if (size < 4) return 0;
  const uint32_t offset = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                          static_cast<uint32_t>(data[2]) << 16 |
                          static_cast<uint32_t>(data[3]) << 24;
  const std::span<const uint8_t> archive(data + 4, size - 4);
  SignerCertificate out;
  const int result = findSignerCertificate(archive, offset, out);
  if (result == kSignerFound) {
    fuzz::check(out.scheme == SignatureScheme::kV2 || out.scheme == SignatureScheme::kV3 ||
                    out.scheme == SignatureScheme::kV31,
                "scheme of a found certificate");
    fuzz::check(fuzz::inside(archive, out.der.data(), out.der.size()), "certificate outside");
    fuzz::check(out.der.data() + out.der.size() <=
                    archive.data() + (offset <= archive.size() ? offset : archive.size()),
                "certificate past the central directory");
  } else {
    fuzz::check(result == kSignerAbsent || result == kSigningBlockMalformed, "result code");
    fuzz::check(out.scheme == SignatureScheme::kNone && out.der.empty(), "out changed on failure");
  }
  // Every signer and past signer: the same verdict, the verified signer first (else the one
  // read), all inside. A block the target refuses (no v3 signer for it) has no certificate to
  // read but still lists its signers, taking none.
  SigningBlockSigners all;
  const int listed = findSigningBlockSigners(archive, offset, all);
  fuzz::check(
      listed == result || (result == kSignerAbsent && listed == kSignerFound && all.refusesTarget &&
                           all.signer.scheme == SignatureScheme::kNone),
      "signers result code");
  if (result == kSignerFound) {
    const uint8_t* first =
        all.signer.scheme == SignatureScheme::kNone ? out.der.data() : all.signer.der.data();
    fuzz::check(!all.identities.empty() && all.identities.front().der.data() == first,
                "signer first among the identities");
    for (const BlockIdentity& identity : all.identities) {
      fuzz::check(
          fuzz::inside(archive, identity.der.data(), identity.der.size()) && !identity.der.empty(),
          "identity outside");
    }
  }
  return 0;
}
