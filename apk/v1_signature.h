// The v1 (JAR) signature of a package: which entries under META-INF/ are its signature files, and
// the signer certificates of one PKCS#7 signature block.
//
// A v1 signer is a pair of entries under META-INF/, at any depth and with any stem (the empty one
// too), as the platform's JAR verifier takes them: the signature file <STEM>.SF and its block
// <STEM>.RSA, <STEM>.DSA or <STEM>.EC (upper-case extensions, as the platform matches them). The
// block is a PKCS#7 signed-data (BER, as the platform decodes it) whose SignerInfo names its
// signer's certificate by issuer and serial number and signs the .SF; other certificates of the
// set (a chain, or anything an attacker adds) sign nothing. A signer counts only when its
// SignerInfo's signature verifies. Names that only look like signature files are decoys: they are
// reported, never used.
//
// Plain functions over bytes and names the caller owns; nothing is kept. Any thread.
#ifndef AMSCAN_APK_V1_SIGNATURE_H_
#define AMSCAN_APK_V1_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

inline constexpr int kV1Ok = 0;
inline constexpr int kV1Malformed = -2;

struct V1SignerFiles {
  std::string blockName;      // "META-INF/CERT.RSA"
  std::string signatureFile;  // "META-INF/CERT.SF"
};

struct V1SignatureFiles {
  // In the order the block names were given (the archive's order, which is the order in which
  // apksigner reports the signers).
  std::vector<V1SignerFiles> signers;
  // Entries under META-INF/ whose name holds .RSA, .DSA, .EC or .SF in any letter case but that
  // belong to no signer (a block without its .SF, a name that merely contains the extension, a
  // lower-case extension), in byte order, each once.
  std::vector<std::string> decoys;
};

// Sorts out `names`, the entry names of an archive (any of them; only those under META-INF/
// count, repeats are seen once).
V1SignatureFiles classifyV1SignatureFiles(const std::vector<std::string_view>& names);

// True for the names a v1 signature consists of: META-INF/MANIFEST.MF, and every name under
// META-INF/ that ends in .SF, .RSA, .DSA or .EC.
bool isV1SignatureName(std::string_view name);

struct V1Signer {
  // The certificate's bytes as they stand in the block (BER included, never re-encoded): the
  // bytes the platform hashes.
  std::vector<uint8_t> certificate;
  // Its SignerInfo's signature verifies over the .SF (with signed attributes: over them, their
  // message digest being the .SF's).
  bool verified = false;
};

struct V1Signers {
  // The certificate each SignerInfo names, in SignerInfo order, each once.
  std::vector<V1Signer> signers;
  // Certificates of the set that no SignerInfo names.
  size_t unnamedCertificates = 0;
};

// Reads the signature block `block` of the signature file `signatureFile`, verifying each
// SignerInfo whose certificate it finds. Serial numbers compare as numbers (a redundant leading
// zero byte is accepted) and issuers as X.509 names. kV1Ok with `out` replaced when it decodes
// as signed-data and at least one SignerInfo names a certificate of its set (verified or not);
// kV1Malformed otherwise (`out` unchanged).
int readV1Signers(std::span<const uint8_t> block, std::span<const uint8_t> signatureFile,
                  V1Signers& out);

// The DER of the last certificate of the set, as the first reader of packages took it (the strict
// reading). kV1Ok with `out` replaced; kV1Malformed when the block does not decode as signed-data
// or has no certificate.
int lastV1Certificate(std::span<const uint8_t> der, std::vector<uint8_t>& out);

}  // namespace kiln

#endif  // AMSCAN_APK_V1_SIGNATURE_H_
