/*
 * Decides which archive entry names form JAR signature pairs, and reads the PKCS#7 block of such a
 * pair to find which certificates signed and whether their signatures hold. Name sorting works on
 * strings alone and shares only its extension tests with the rest. Block reading goes through one
 * parser that yields spans into the caller's buffer, so nothing is copied until a result is built.
 * From there one path matches each SignerInfo to a certificate and checks its signature over the
 * .SF, while the other takes just the last certificate and checks no signature. Both write their
 * output only on success.
 */
#include "apk/v1_signature.h"

#include "apk/signature_check.h"
#include "crypto/der_reader.h"
#include "crypto/digest.h"
#include "crypto/x509_certificate.h"
#include "crypto/x509_name.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <set>

namespace kiln {
namespace {

constexpr std::string_view kMetaInf = "META-INF/";
constexpr std::string_view kSignatureFileExtension = ".SF";
constexpr std::string_view kBlockExtensions[] = {".RSA", ".DSA", ".EC"};

// Changes only a to z, whatever the locale, so bytes of a UTF-8 sequence pass through as they are.
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCopy(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), asciiUpper);
  return upper;
}

// The part after META-INF/ of a name under it (a subfolder included); empty otherwise.
std::string_view underMetaInf(std::string_view name) {
  return name.starts_with(kMetaInf) ? name.substr(kMetaInf.size()) : std::string_view{};
}

// The match is exact in letter case and needs no stem: "CERT.RSA" and ".RSA" pass, "cert.rsa" does
// not. The empty view that underMetaInf gives for an outside name fails here, which lets callers
// chain the two without another test.
bool hasBlockExtension(std::string_view child) {
  return std::any_of(std::begin(kBlockExtensions), std::end(kBlockExtensions),
                     [&](std::string_view ext) { return child.ends_with(ext); });
}

// The name without its extension ("META-INF/CERT" of META-INF/CERT.RSA, "META-INF/" of
// META-INF/.RSA).
std::string_view blockStem(std::string_view name) { return name.substr(0, name.rfind('.')); }

// A wider net than the pairing rule: the text may stand anywhere after the prefix and in any
// letter case, so "META-INF/d20.RSA.txt" and even "META-INF/a.echo" (it holds ".EC") match. The
// prefix itself is still compared exactly.
bool looksLikeSignatureFile(std::string_view name) {
  if (!name.starts_with(kMetaInf)) return false;
  const std::string upper = upperCopy(name.substr(kMetaInf.size()));
  return upper.find(".RSA") != std::string::npos || upper.find(".DSA") != std::string::npos ||
         upper.find(".EC") != std::string::npos || upper.find(".SF") != std::string::npos;
}

// PKCS#7 signed-data, and the message digest attribute of a SignerInfo.
constexpr uint8_t kSignedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr uint8_t kMessageDigestOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};

struct SignerInfo {
  std::span<const uint8_t> issuer;               // the Name, as it stands
  std::span<const uint8_t> serial;               // the INTEGER's contents, minimal
  std::span<const uint8_t> digestAlgorithm;      // the OBJECT IDENTIFIER's contents
  std::span<const uint8_t> encryptionAlgorithm;  // the same, of digestEncryptionAlgorithm
  // Kept as a whole element because both views are needed: the contents to find the message
  // digest, and the full bytes, tag included, as what the signature covers.
  std::optional<DerElement> signedAttributes;
  std::span<const uint8_t> signature;
};

// SignerInfo ::= SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm,
//   [0] IMPLICIT authenticatedAttributes OPTIONAL, digestEncryptionAlgorithm, encryptedDigest,
//   [1] IMPLICIT unauthenticatedAttributes OPTIONAL }
bool readSignerInfo(const DerElement& element, SignerInfo& out) {
  // The cursor moves forward through the SEQUENCE, so the reads must follow the order of the
  // grammar above. The version is stepped over without a look at its value, and whatever follows
  // the signature is not read.
  DerCursor fields(element.contents);
  DerElement version, id, issuer, serial, algorithm, oid, attributes, encryption, encryptionOid,
      signature;
  if (element.tag != kDerSequence || !fields.next(kDerInteger, version) ||
      !fields.next(kDerSequence, id) || !fields.next(kDerSequence, algorithm) ||
      !DerCursor(algorithm.contents).next(kDerObjectId, oid)) {
    return false;
  }
  DerCursor idFields(id.contents);
  if (!idFields.next(kDerSequence, issuer) || !idFields.next(kDerInteger, serial)) return false;
  // Set before the remaining fields are known to decode, so out may be half filled when this
  // function returns false; the caller must then drop it.
  if (fields.optional(kDerContext0, attributes)) out.signedAttributes = attributes;
  if (!fields.next(kDerSequence, encryption) ||
      !DerCursor(encryption.contents).next(kDerObjectId, encryptionOid) ||
      !fields.next(kDerOctetString, signature)) {
    return false;
  }
  out.encryptionAlgorithm = encryptionOid.contents;
  out.issuer = issuer.whole;
  // Leading zero bytes that add nothing go away here, so that a serial written 00 05 matches a
  // certificate's 05 in a plain byte comparison.
  out.serial = minimalInteger(serial.contents);
  out.digestAlgorithm = oid.contents;
  out.signature = signature.contents;
  return true;
}

// All spans, those inside the SignerInfos too, point into the block that was parsed, which must
// outlive this struct.
struct SignedData {
  std::vector<std::span<const uint8_t>> certificates;  // as they stand
  std::vector<SignerInfo> signerInfos;
};

// ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT SignedData }; SignedData ::= SEQUENCE {
//   version, digestAlgorithms SET, contentInfo, [0] IMPLICIT certificates OPTIONAL,
//   [1] IMPLICIT crls OPTIONAL, signerInfos SET }
bool readSignedData(std::span<const uint8_t> block, SignedData& out) {
  DerElement contentInfo, type, wrapper, signedData, version, digests, content, set, crls, infos;
  if (!readDerElement(block, contentInfo) || contentInfo.tag != kDerSequence) return false;
  DerCursor outer(contentInfo.contents);
  // The [0] here is EXPLICIT, a wrapper with the SignedData SEQUENCE inside it, hence the second
  // cursor. The certificates' [0] further down is IMPLICIT: it replaces the SET's own tag, so its
  // contents are the certificates themselves.
  if (!outer.next(kDerObjectId, type) || !sameBytes(type.contents, kSignedDataOid) ||
      !outer.next(kDerContext0, wrapper) ||
      !DerCursor(wrapper.contents).next(kDerSequence, signedData)) {
    return false;
  }
  DerCursor fields(signedData.contents);
  // Digests and content are read only to move past them; the signed bytes come from the caller's
  // .SF instead. The certificate set is optional in the grammar but required here, as a block
  // without one could not give a signer.
  if (!fields.next(kDerInteger, version) || !fields.next(kDerSet, digests) ||
      !fields.next(kDerSequence, content) || !fields.optional(kDerContext0, set)) {
    return false;
  }
  // The result is ignored on purpose: with or without revocation lists, the cursor must next stand
  // at signerInfos.
  fields.optional(kDerContext1, crls);
  if (!fields.next(kDerSet, infos)) return false;
  for (DerCursor each(set.contents); !each.atEnd();) {
    DerElement certificate;
    if (!each.next(kDerSequence, certificate)) return false;
    out.certificates.push_back(certificate.whole);
  }
  for (DerCursor each(infos.contents); !each.atEnd();) {
    DerElement info;
    SignerInfo signerInfo;
    if (!each.any(info)) return false;
    // A SignerInfo that does not decode is left out and the rest still count, whereas a broken
    // element in the set, or a certificate that is no SEQUENCE, fails the whole block.
    if (readSignerInfo(info, signerInfo)) out.signerInfos.push_back(signerInfo);
  }
  return true;
}

// The message digest attribute's value: Attribute ::= SEQUENCE { type, values SET }.
bool messageDigest(const DerElement& attributes, std::span<const uint8_t>& out) {
  // The first attribute of the right type decides, by the first value in its SET; later attributes
  // are not read. A malformed attribute before it ends the search with false, and out is set only
  // on success.
  for (DerCursor each(attributes.contents); !each.atEnd();) {
    DerElement attribute, type, values, value;
    if (!each.next(kDerSequence, attribute)) return false;
    DerCursor fields(attribute.contents);
    if (!fields.next(kDerObjectId, type) || !fields.next(kDerSet, values)) return false;
    if (!sameBytes(type.contents, kMessageDigestOid)) continue;
    if (!DerCursor(values.contents).next(kDerOctetString, value)) return false;
    out = value.contents;
    return true;
  }
  return false;
}

using Oid = std::span<const uint8_t>;

// The digests a SignerInfo may name (MD5 included: old signers used it and the platform still
// takes it), by the contents of their OBJECT IDENTIFIERs.
std::optional<DigestAlgorithm> signerDigest(Oid oid) {
  struct Row {
    // Lists rather than fixed arrays, since the identifiers differ in length (5, 8 or 9 bytes
    // here). The table is static, so the arrays behind the lists live as long as it does.
    std::initializer_list<uint8_t> oid;
    DigestAlgorithm digest;
  };
  static const Row kRows[] = {
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}, DigestAlgorithm::kMd5},
      {{0x2b, 0x0e, 0x03, 0x02, 0x1a}, DigestAlgorithm::kSha1},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, DigestAlgorithm::kSha224},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, DigestAlgorithm::kSha256},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, DigestAlgorithm::kSha384},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, DigestAlgorithm::kSha512},
  };
  for (const Row& row : kRows) {
    if (sameBytes(oid, {row.oid.begin(), row.oid.size()})) return row.digest;
  }
  return std::nullopt;
}

// What a digestEncryptionAlgorithm names: the key it signs with and, for the combined forms
// (sha256WithRSAEncryption, ecdsa-with-SHA256, ...), the digest the signature is made with,
// which then wins over the SignerInfo's digest algorithm (that one still makes the message
// digest attribute). The key must be of that kind: an RSA key under an ECDSA name signs nothing.
struct EncryptionAlgorithm {
  // No row of the table below uses kUnknown, so a key of unknown kind matches no algorithm.
  PublicKeyKind key = PublicKeyKind::kUnknown;
  std::optional<DigestAlgorithm> digest;  // none: the SignerInfo's digest
};

// Returns nothing for an identifier outside the table, which makes the signature count as not
// verified instead of making the block malformed.
std::optional<EncryptionAlgorithm> encryptionAlgorithm(Oid oid) {
  using enum DigestAlgorithm;
  constexpr PublicKeyKind kRsa = PublicKeyKind::kRsa;
  constexpr PublicKeyKind kDsa = PublicKeyKind::kDsa;
  constexpr PublicKeyKind kEc = PublicKeyKind::kEc;
  struct Row {
    std::initializer_list<uint8_t> oid;
    EncryptionAlgorithm algorithm;
  };
  // 1.2.840.113549.1.1.n (PKCS #1), 1.2.840.10040.4.n and 2.16.840.1.101.3.4.3.n (DSA),
  // 1.2.840.10045.n (ANSI X9.62).
  static const Row kRows[] = {
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}, {kRsa, std::nullopt}},
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04}, {kRsa, kMd5}},
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05}, {kRsa, kSha1}},
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0e}, {kRsa, kSha224}},
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}, {kRsa, kSha256}},
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c}, {kRsa, kSha384}},
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d}, {kRsa, kSha512}},
      {{0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01}, {kDsa, std::nullopt}},
      {{0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x03}, {kDsa, kSha1}},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x01}, {kDsa, kSha224}},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02}, {kDsa, kSha256}},
      {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}, {kEc, std::nullopt}},
      {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x01}, {kEc, kSha1}},
      {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x01}, {kEc, kSha224}},
      {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02}, {kEc, kSha256}},
      {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03}, {kEc, kSha384}},
      {{0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04}, {kEc, kSha512}},
  };
  for (const Row& row : kRows) {
    if (sameBytes(oid, {row.oid.begin(), row.oid.size()})) return row.algorithm;
  }
  return std::nullopt;
}

// With signed attributes, the signature covers them (as a SET, their bytes otherwise as they
// stand) and their message digest must be the .SF's; without, it covers the .SF itself.
bool signerInfoVerifies(const SignerInfo& info, std::span<const uint8_t> keyInfo,
                        std::span<const uint8_t> signatureFile) {
  const std::optional<DigestAlgorithm> digest = signerDigest(info.digestAlgorithm);
  const std::optional<EncryptionAlgorithm> encryption =
      encryptionAlgorithm(info.encryptionAlgorithm);
  const PublicKeyKind key = publicKeyKind(keyInfo);
  SignatureMethod method;
  // The order matters: both optionals are tested before they are dereferenced. Two digests may be
  // in play: with SHA-256 as the digest algorithm and sha512WithRSAEncryption as the encryption
  // algorithm, the signature is checked with SHA-512, while the message digest attribute below is
  // still compared with SHA-256.
  if (!digest || !encryption || key != encryption->key ||
      !signerInfoMethod(key, encryption->digest.value_or(*digest), method.signature)) {
    return false;
  }
  if (!info.signedAttributes) return verifySignature(keyInfo, method, signatureFile, info.signature);
  std::span<const uint8_t> expected;
  std::array<uint8_t, kMaxDigestSize> actual{};
  // The buffer fits the largest digest, so only its first digestSize bytes are compared. This step
  // ties the attributes to the .SF: the signature below covers the attributes alone and would hold
  // for another file too.
  if (!messageDigest(*info.signedAttributes, expected) ||
      !computeDigest(*digest, signatureFile, actual) ||
      !sameBytes(expected, std::span<const uint8_t>(actual).first(digestSize(*digest)))) {
    return false;
  }
  std::vector<uint8_t> covered(info.signedAttributes->whole.begin(),
                               info.signedAttributes->whole.end());
  // In the block the attributes carry the IMPLICIT [0] tag, but the signer signed them under the
  // SET tag. The change is made in a copy, because the block is read-only; length and contents
  // stay the same.
  covered[0] = kDerSet;
  return verifySignature(keyInfo, method, covered, info.signature);
}

// A certificate's bytes with its outer length in DER (a BER writer may leave it long or
// indefinite), the rest as it stands, as a certificate decoder writes back what it read.
std::vector<uint8_t> withDerOuterLength(const DerElement& certificate) {
  const size_t length = certificate.contents.size();
  std::vector<uint8_t> out = {certificate.tag};
  // Below 128 the length is a single byte. Otherwise a count byte comes first, then the length
  // with its high byte in front: 300 is 0x012c, needs two bytes and is written 82 01 2c.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    size_t bytes = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) ++bytes;
    out.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (size_t k = bytes; k > 0; --k) out.push_back(static_cast<uint8_t>(length >> (8 * (k - 1))));
  }
  out.insert(out.end(), certificate.contents.begin(), certificate.contents.end());
  return out;
}

}  // namespace

bool isV1SignatureName(std::string_view name) {
  if (name == "META-INF/MANIFEST.MF") return true;
  const std::string_view child = underMetaInf(name);
  return child.ends_with(kSignatureFileExtension) || hasBlockExtension(child);
}

V1SignatureFiles classifyV1SignatureFiles(const std::vector<std::string_view>& names) {
  // Sorted and free of repeats, it serves both to look up a block's .SF and to list the decoys in
  // byte order. These sets hold views into the caller's names, which must stay alive during the
  // call.
  const std::set<std::string_view> present(names.begin(), names.end());
  V1SignatureFiles files;
  std::set<std::string_view> used;
  std::set<std::string_view> seen;
  for (const std::string_view name : names) {
    // The walk is over names, not the sorted set, to keep the archive's order of signers. Only
    // after the extension test is there sure to be a dot for blockStem to cut at.
    if (!seen.insert(name).second || !hasBlockExtension(underMetaInf(name))) continue;
    std::string signatureFile(blockStem(name));
    signatureFile.append(kSignatureFileExtension);
    const auto sf = present.find(signatureFile);
    if (sf == present.end()) continue;
    // CERT.RSA and CERT.DSA beside one CERT.SF give two signers that share the signature file.
    files.signers.push_back({std::string(name), signatureFile});
    used.insert(name);
    // The view stored is the one from present, since signatureFile is a local string that ends
    // with this pass of the loop.
    used.insert(*sf);
  }
  for (const std::string_view name : present) {
    if (used.count(name) == 0 && looksLikeSignatureFile(name)) files.decoys.emplace_back(name);
  }
  return files;
}

int readV1Signers(std::span<const uint8_t> block, std::span<const uint8_t> signatureFile,
                  V1Signers& out) {
  SignedData data;
  if (!readSignedData(block, data)) return kV1Malformed;
  // Runs parallel to data.certificates: one that cannot be read keeps its place as nullopt, so
  // index c means the same certificate in both, and in named.
  std::vector<std::optional<CertificateFields>> fields;
  for (const std::span<const uint8_t> certificate : data.certificates) {
    CertificateFields read;
    fields.push_back(readCertificateFields(certificate, read) ? std::optional(read) : std::nullopt);
  }
  V1Signers signers;
  std::vector<bool> named(data.certificates.size(), false);
  for (const SignerInfo& info : data.signerInfos) {
    for (size_t c = 0; c < fields.size(); ++c) {
      // A certificate already taken is passed over, so it is reported once even if two SignerInfos
      // name it. One that names no certificate adds no signer and is not an error by itself.
      if (named[c] || !fields[c] || !sameBytes(fields[c]->serialNumber, info.serial) ||
          !sameX509Name(fields[c]->issuer, info.issuer)) {
        continue;
      }
      named[c] = true;
      const std::span<const uint8_t> bytes = data.certificates[c];
      // A signature that fails is still reported, with verified false, so callers must look at
      // that flag and not just at kV1Ok.
      signers.signers.push_back(
          {std::vector<uint8_t>(bytes.begin(), bytes.end()),
           signerInfoVerifies(info, fields[c]->subjectPublicKeyInfo, signatureFile)});
      break;
    }
  }
  if (signers.signers.empty()) return kV1Malformed;
  // Unreadable certificates count here too, as no SignerInfo can name them: a set of three with
  // one named gives 2.
  signers.unnamedCertificates = static_cast<size_t>(std::count(named.begin(), named.end(), false));
  out = std::move(signers);
  return kV1Ok;
}

int lastV1Certificate(std::span<const uint8_t> der, std::vector<uint8_t>& out) {
  SignedData data;
  if (!readSignedData(der, data) || data.certificates.empty()) return kV1Malformed;
  // Stricter than readV1Signers: a single certificate that cannot be read, wherever it stands,
  // refuses the block.
  for (const std::span<const uint8_t> certificate : data.certificates) {
    CertificateFields fields;
    if (!readCertificateFields(certificate, fields)) return kV1Malformed;
  }
  DerElement last;
  // The list keeps only whole elements, so the last one is parsed again to part its contents from
  // the stored length. Last means last as stored, not in sorted order.
  if (!readDerElement(data.certificates.back(), last)) return kV1Malformed;
  out = withDerOuterLength(last);
  return kV1Ok;
}

}  // namespace kiln
