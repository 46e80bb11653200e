// The v1 (JAR) signature of a package: which entries under META-INF/ are its signature files, and
// the signer certificates of one PKCS#7 signature block.
//
// A v1 signer is a pair of entries directly under META-INF/: the signature file <NAME>.SF and its
// block <NAME>.RSA, <NAME>.DSA or <NAME>.EC (upper-case extensions, as the platform matches them).
// The block is a DER PKCS#7 signed-data whose SignerInfo names its signer's certificate by issuer
// and serial number; other certificates of the set (a chain, or anything an attacker adds) sign
// nothing. Names that only look like signature files are decoys: they are reported, never used.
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
  std::vector<V1SignerFiles> signers;  // in byte order of the block names
  // Entries under META-INF/ whose name holds .RSA, .DSA, .EC or .SF in any letter case but that
  // belong to no signer (a block without its .SF, a name that merely contains the extension, a
  // file in a subfolder), in byte order, each once.
  std::vector<std::string> decoys;
};

// Sorts out `names`, the entry names of an archive (any of them; only those under META-INF/
// count, repeats are seen once).
V1SignatureFiles classifyV1SignatureFiles(const std::vector<std::string_view>& names);

// True for the names a v1 signature consists of: META-INF/MANIFEST.MF, and <NAME>.SF, .RSA, .DSA
// or .EC directly under META-INF/.
bool isV1SignatureName(std::string_view name);

struct V1Signers {
  // The DER of the certificate each SignerInfo names, in SignerInfo order, each once.
  std::vector<std::vector<uint8_t>> certificates;
  // Certificates of the set that no SignerInfo names.
  size_t unnamedCertificates = 0;
};

// Reads a signature block. kV1Ok with `out` replaced when it decodes as signed-data and at least
// one SignerInfo names a certificate of its set; kV1Malformed otherwise (`out` unchanged).
int readV1Signers(std::span<const uint8_t> der, V1Signers& out);

// The DER of the last certificate of the set, as the first reader of packages took it (the strict
// reading). kV1Ok with `out` replaced; kV1Malformed when the block does not decode as signed-data
// or has no certificate.
int lastV1Certificate(std::span<const uint8_t> der, std::vector<uint8_t>& out);

}  // namespace kiln

#endif  // AMSCAN_APK_V1_SIGNATURE_H_
