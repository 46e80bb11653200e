#include "apk/v1_signature.h"

#include "apk/signature_check.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <set>

namespace kiln {
namespace {

constexpr std::string_view kMetaInf = "META-INF/";
constexpr std::string_view kSignatureFileExtension = ".SF";
constexpr std::string_view kBlockExtensions[] = {".RSA", ".DSA", ".EC"};

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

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

bool hasBlockExtension(std::string_view child) {
  return std::any_of(std::begin(kBlockExtensions), std::end(kBlockExtensions),
                     [&](std::string_view ext) { return child.ends_with(ext); });
}

// The name without its extension ("META-INF/CERT" of META-INF/CERT.RSA, "META-INF/" of
// META-INF/.RSA).
std::string_view blockStem(std::string_view name) { return name.substr(0, name.rfind('.')); }

bool looksLikeSignatureFile(std::string_view name) {
  if (!name.starts_with(kMetaInf)) return false;
  const std::string upper = upperCopy(name.substr(kMetaInf.size()));
  return upper.find(".RSA") != std::string::npos || upper.find(".DSA") != std::string::npos ||
         upper.find(".EC") != std::string::npos || upper.find(".SF") != std::string::npos;
}

Pkcs7Ptr decodeSignedData(std::span<const uint8_t> der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = der.data();
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7.get()) || pkcs7->d.sign == nullptr ||
      pkcs7->d.sign->cert == nullptr) {
    return nullptr;
  }
  return pkcs7;
}

bool derOf(X509* certificate, std::vector<uint8_t>& out) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return false;
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_X509(certificate, &cursor) != length) return false;
  out = std::move(der);
  return true;
}

// One BER element: its tag byte, its bytes as they stand, and its contents (for an
// indefinite length, without the end-of-contents octets).
struct Ber {
  uint8_t tag = 0;
  std::span<const uint8_t> whole;
  std::span<const uint8_t> contents;
};

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kContext0 = 0xa0;
constexpr uint8_t kContext1 = 0xa1;
constexpr uint8_t kConstructed = 0x20;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxLengthBytes = sizeof(uint32_t);

// PKCS#7 signed-data, and the message digest attribute of a SignerInfo.
constexpr uint8_t kSignedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr uint8_t kMessageDigestOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};

bool readBer(std::span<const uint8_t> in, Ber& out, int depth);

// The end of the children of an indefinite length: the offset of the end-of-contents octets.
bool indefiniteEnd(std::span<const uint8_t> body, size_t& end, int depth) {
  size_t at = 0;
  while (body.size() - at >= 2) {
    if (body[at] == 0 && body[at + 1] == 0) {
      end = at;
      return true;
    }
    Ber child;
    if (!readBer(body.subspan(at), child, depth + 1)) return false;
    at += child.whole.size();
  }
  return false;
}

// The element at the start of `in`. Lengths may be long-form with leading zeros (BER) or, for a
// constructed element, indefinite; tags are single bytes.
bool readBer(std::span<const uint8_t> in, Ber& out, int depth) {
  if (depth > kMaxDepth || in.size() < 2 || (in[0] & 0x1f) == 0x1f) return false;
  const uint8_t first = in[1];
  size_t header = 2;
  size_t length = 0;
  if (first == 0x80) {
    if ((in[0] & kConstructed) == 0) return false;
    size_t end = 0;
    if (!indefiniteEnd(in.subspan(header), end, depth)) return false;
    out = {in[0], in.first(header + end + 2), in.subspan(header, end)};
    return true;
  }
  if (first < 0x80) {
    length = first;
  } else {
    const size_t count = first & 0x7fu;
    if (count > kMaxLengthBytes || in.size() - header < count) return false;
    for (size_t i = 0; i < count; ++i) length = length << 8 | in[header + i];
    header += count;
  }
  if (length > in.size() - header) return false;
  out = {in[0], in.first(header + length), in.subspan(header, length)};
  return true;
}

// Elements one after the other, as the contents of a SEQUENCE or SET hold them.
class BerCursor {
 public:
  explicit BerCursor(std::span<const uint8_t> contents) : rest_(contents) {}
  bool atEnd() const { return rest_.empty(); }
  // The next element, which must carry `tag`.
  bool next(uint8_t tag, Ber& out) {
    Ber element;
    if (!peek(element) || element.tag != tag) return false;
    rest_ = rest_.subspan(element.whole.size());
    out = element;
    return true;
  }
  // The next element when it carries `tag`; false, and nothing taken, otherwise.
  bool optional(uint8_t tag, Ber& out) {
    Ber element;
    return peek(element) && element.tag == tag && next(tag, out);
  }
  bool any(Ber& out) { return peek(out) && next(out.tag, out); }

 private:
  bool peek(Ber& out) const { return readBer(rest_, out, 0); }
  std::span<const uint8_t> rest_;
};

bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// An INTEGER's contents without the sign bytes a minimal encoding leaves out.
std::span<const uint8_t> minimalInteger(std::span<const uint8_t> contents) {
  while (contents.size() > 1 && ((contents[0] == 0x00 && contents[1] < 0x80) ||
                                 (contents[0] == 0xff && contents[1] >= 0x80))) {
    contents = contents.subspan(1);
  }
  return contents;
}

struct SignerInfo {
  std::span<const uint8_t> issuer;               // the Name, as it stands
  std::span<const uint8_t> serial;               // the INTEGER's contents, minimal
  std::span<const uint8_t> digestAlgorithm;      // the OBJECT IDENTIFIER element
  std::span<const uint8_t> encryptionAlgorithm;  // the same, of digestEncryptionAlgorithm
  std::optional<Ber> signedAttributes;
  std::span<const uint8_t> signature;
};

// SignerInfo ::= SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm,
//   [0] IMPLICIT authenticatedAttributes OPTIONAL, digestEncryptionAlgorithm, encryptedDigest,
//   [1] IMPLICIT unauthenticatedAttributes OPTIONAL }
bool readSignerInfo(const Ber& element, SignerInfo& out) {
  BerCursor fields(element.contents);
  Ber version, id, issuer, serial, algorithm, oid, attributes, encryption, encryptionOid, signature;
  if (element.tag != kSequence || !fields.next(kInteger, version) || !fields.next(kSequence, id) ||
      !fields.next(kSequence, algorithm) || !BerCursor(algorithm.contents).next(kObjectId, oid)) {
    return false;
  }
  BerCursor idFields(id.contents);
  if (!idFields.next(kSequence, issuer) || !idFields.next(kInteger, serial)) return false;
  if (fields.optional(kContext0, attributes)) out.signedAttributes = attributes;
  if (!fields.next(kSequence, encryption) ||
      !BerCursor(encryption.contents).next(kObjectId, encryptionOid) ||
      !fields.next(kOctetString, signature)) {
    return false;
  }
  out.encryptionAlgorithm = encryptionOid.whole;
  out.issuer = issuer.whole;
  out.serial = minimalInteger(serial.contents);
  out.digestAlgorithm = oid.whole;
  out.signature = signature.contents;
  return true;
}

struct SignedData {
  std::vector<std::span<const uint8_t>> certificates;  // as they stand
  std::vector<SignerInfo> signerInfos;
};

// ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT SignedData }; SignedData ::= SEQUENCE {
//   version, digestAlgorithms SET, contentInfo, [0] IMPLICIT certificates OPTIONAL,
//   [1] IMPLICIT crls OPTIONAL, signerInfos SET }
bool readSignedData(std::span<const uint8_t> block, SignedData& out) {
  Ber contentInfo, type, wrapper, signedData, version, digests, content, set, crls, infos;
  if (!readBer(block, contentInfo, 0) || contentInfo.tag != kSequence) return false;
  BerCursor outer(contentInfo.contents);
  if (!outer.next(kObjectId, type) || !sameBytes(type.contents, kSignedDataOid) ||
      !outer.next(kContext0, wrapper) || !BerCursor(wrapper.contents).next(kSequence, signedData)) {
    return false;
  }
  BerCursor fields(signedData.contents);
  if (!fields.next(kInteger, version) || !fields.next(kSet, digests) ||
      !fields.next(kSequence, content) || !fields.optional(kContext0 | kConstructed, set)) {
    return false;
  }
  fields.optional(kContext1 | kConstructed, crls);
  if (!fields.next(kSet, infos)) return false;
  for (BerCursor each(set.contents); !each.atEnd();) {
    Ber certificate;
    if (!each.next(kSequence, certificate)) return false;
    out.certificates.push_back(certificate.whole);
  }
  for (BerCursor each(infos.contents); !each.atEnd();) {
    Ber info;
    SignerInfo signerInfo;
    if (!each.any(info)) return false;
    if (readSignerInfo(info, signerInfo)) out.signerInfos.push_back(signerInfo);
  }
  return true;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

X509Ptr decodeCertificate(std::span<const uint8_t> bytes) {
  const unsigned char* cursor = bytes.data();
  return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
}

// The minimal contents of the certificate's serial number INTEGER.
std::vector<uint8_t> serialOf(X509* certificate) {
  std::vector<uint8_t> out;
  const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), nullptr);
  if (length <= 0) return out;
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  Ber integer;
  if (i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &cursor) != length ||
      !readBer(der, integer, 0)) {
    return out;
  }
  const std::span<const uint8_t> minimal = minimalInteger(integer.contents);
  out.assign(minimal.begin(), minimal.end());
  return out;
}

// The lower-case form of a code point, for the scripts whose case pairs are regular: Latin
// (Basic, Latin-1 Supplement, Extended-A), Greek and Cyrillic. Others are returned as they are.
uint32_t lowerCodePoint(uint32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x17f && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17f) {
    // Pairs run upper, lower from U+0100 and again from U+014A; between them, and from U+0178,
    // they run lower after an odd upper.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    const bool upper = oddUpper ? (c % 2 == 1) : (c % 2 == 0);
    return upper ? c + 1 : c;
  }
  if ((c >= 0x391 && c <= 0x3a9 && c != 0x3a2) || (c >= 0x410 && c <= 0x42f)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40f) return c + 0x50;
  return c;
}

// UTF-8 text folded to lower case, runs of spaces as one and none at either end, as names
// compare when their case differs; empty when the text is not UTF-8.
std::optional<std::vector<uint32_t>> foldedText(std::span<const unsigned char> utf8) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char lead = utf8[i];
    const size_t extra = lead < 0x80    ? 0
                         : lead >= 0xf0 ? 3
                         : lead >= 0xe0 ? 2
                         : lead >= 0xc0 ? 1
                                        : 4;
    if (extra > 3 || utf8.size() - i <= extra) return std::nullopt;
    uint32_t c = extra == 0 ? lead : lead & (0x3fu >> extra);
    for (size_t k = 1; k <= extra; ++k) c = c << 6 | (utf8[i + k] & 0x3fu);
    i += extra + 1;
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(lowerCodePoint(c));
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool sameFoldedValue(const ASN1_STRING* a, const ASN1_STRING* b) {
  unsigned char* textA = nullptr;
  unsigned char* textB = nullptr;
  const int lengthA = ASN1_STRING_to_UTF8(&textA, a);
  const int lengthB = ASN1_STRING_to_UTF8(&textB, b);
  bool same = false;
  if (lengthA >= 0 && lengthB >= 0) {
    const auto foldedA = foldedText({textA, static_cast<size_t>(lengthA)});
    const auto foldedB = foldedText({textB, static_cast<size_t>(lengthB)});
    same = foldedA && foldedB && *foldedA == *foldedB;
  }
  OPENSSL_free(textA);
  OPENSSL_free(textB);
  return same;
}

// The same attributes in the same order, their values equal when folded to lower case in every
// script the fold knows, not only in ASCII.
bool sameNamesIgnoringCase(const X509_NAME* a, const X509_NAME* b) {
  const int count = X509_NAME_entry_count(a);
  if (count != X509_NAME_entry_count(b)) return false;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* x = X509_NAME_get_entry(a, i);
    const X509_NAME_ENTRY* y = X509_NAME_get_entry(b, i);
    if (OBJ_cmp(X509_NAME_ENTRY_get_object(x), X509_NAME_ENTRY_get_object(y)) != 0 ||
        X509_NAME_ENTRY_set(x) != X509_NAME_ENTRY_set(y) ||
        !sameFoldedValue(X509_NAME_ENTRY_get_data(x), X509_NAME_ENTRY_get_data(y))) {
      return false;
    }
  }
  return true;
}

// Names compare as X.509 names do: the same canonical form (OpenSSL's folds ASCII letters only),
// or the same values with the case of any letter ignored.
bool sameIssuer(X509* certificate, std::span<const uint8_t> issuer) {
  const unsigned char* cursor = issuer.data();
  const std::unique_ptr<X509_NAME, NameFree> name(
      d2i_X509_NAME(nullptr, &cursor, static_cast<long>(issuer.size())));
  if (!name) return false;
  const X509_NAME* own = X509_get_issuer_name(certificate);
  return X509_NAME_cmp(own, name.get()) == 0 || sameNamesIgnoringCase(own, name.get());
}

int nidOf(std::span<const uint8_t> oidElement) {
  const unsigned char* cursor = oidElement.data();
  ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(oidElement.size()));
  if (object == nullptr) return NID_undef;
  const int nid = OBJ_obj2nid(object);
  ASN1_OBJECT_free(object);
  return nid;
}

// The digests a SignerInfo may name (MD5 included: old signers used it and the platform still
// takes it).
const EVP_MD* signerDigest(std::span<const uint8_t> oidElement) {
  const int nid = nidOf(oidElement);
  switch (nid) {
    case NID_md5:
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
      return EVP_get_digestbynid(nid);
    default:
      return nullptr;
  }
}

// The message digest attribute's value: Attribute ::= SEQUENCE { type, values SET }.
bool messageDigest(const Ber& attributes, std::span<const uint8_t>& out) {
  for (BerCursor each(attributes.contents); !each.atEnd();) {
    Ber attribute, type, values, value;
    if (!each.next(kSequence, attribute)) return false;
    BerCursor fields(attribute.contents);
    if (!fields.next(kObjectId, type) || !fields.next(kSet, values)) return false;
    if (!sameBytes(type.contents, kMessageDigestOid)) continue;
    if (!BerCursor(values.contents).next(kOctetString, value)) return false;
    out = value.contents;
    return true;
  }
  return false;
}

// What a digestEncryptionAlgorithm names: the key it signs with and, for the combined forms
// (sha256WithRSAEncryption, ecdsa-with-SHA256, ...), the digest the signature is made with,
// which then wins over the SignerInfo's digest algorithm (that one still makes the message
// digest attribute). The key must be of that kind: an RSA key under an ECDSA name signs nothing.
struct EncryptionAlgorithm {
  int keyType = EVP_PKEY_NONE;
  int digestNid = NID_undef;  // none: the SignerInfo's digest
};

bool encryptionAlgorithm(std::span<const uint8_t> oidElement, EncryptionAlgorithm& out) {
  struct Row {
    int nid, keyType, digestNid;
  };
  static constexpr Row kRows[] = {
      {NID_rsaEncryption, EVP_PKEY_RSA, NID_undef},
      {NID_md5WithRSAEncryption, EVP_PKEY_RSA, NID_md5},
      {NID_sha1WithRSAEncryption, EVP_PKEY_RSA, NID_sha1},
      {NID_sha224WithRSAEncryption, EVP_PKEY_RSA, NID_sha224},
      {NID_sha256WithRSAEncryption, EVP_PKEY_RSA, NID_sha256},
      {NID_sha384WithRSAEncryption, EVP_PKEY_RSA, NID_sha384},
      {NID_sha512WithRSAEncryption, EVP_PKEY_RSA, NID_sha512},
      {NID_dsa, EVP_PKEY_DSA, NID_undef},
      {NID_dsaWithSHA1, EVP_PKEY_DSA, NID_sha1},
      {NID_dsa_with_SHA224, EVP_PKEY_DSA, NID_sha224},
      {NID_dsa_with_SHA256, EVP_PKEY_DSA, NID_sha256},
      {NID_X9_62_id_ecPublicKey, EVP_PKEY_EC, NID_undef},
      {NID_ecdsa_with_SHA1, EVP_PKEY_EC, NID_sha1},
      {NID_ecdsa_with_SHA224, EVP_PKEY_EC, NID_sha224},
      {NID_ecdsa_with_SHA256, EVP_PKEY_EC, NID_sha256},
      {NID_ecdsa_with_SHA384, EVP_PKEY_EC, NID_sha384},
      {NID_ecdsa_with_SHA512, EVP_PKEY_EC, NID_sha512},
  };
  const int nid = nidOf(oidElement);
  for (const Row& row : kRows) {
    if (row.nid != nid) continue;
    out = {row.keyType, row.digestNid};
    return true;
  }
  return false;
}

// With signed attributes, the signature covers them (as a SET, their bytes otherwise as they
// stand) and their message digest must be the .SF's; without, it covers the .SF itself.
bool signerInfoVerifies(const SignerInfo& info, X509* certificate,
                        std::span<const uint8_t> signatureFile) {
  const EVP_MD* digest = signerDigest(info.digestAlgorithm);
  EVP_PKEY* key = X509_get0_pubkey(certificate);  // owned by the certificate
  EncryptionAlgorithm encryption;
  SignatureMethod method;
  if (digest == nullptr || key == nullptr ||
      !encryptionAlgorithm(info.encryptionAlgorithm, encryption) ||
      EVP_PKEY_get_base_id(key) != encryption.keyType) {
    return false;
  }
  const EVP_MD* signing =
      encryption.digestNid == NID_undef ? digest : EVP_get_digestbynid(encryption.digestNid);
  if (signing == nullptr || !signerInfoMethod(key, signing, method)) return false;
  if (!info.signedAttributes) return verifySignature(key, method, signatureFile, info.signature);
  std::span<const uint8_t> expected;
  unsigned char actual[EVP_MAX_MD_SIZE];
  unsigned int actualLength = 0;
  if (!messageDigest(*info.signedAttributes, expected) ||
      EVP_Digest(signatureFile.data(), signatureFile.size(), actual, &actualLength, digest,
                 nullptr) != 1 ||
      !sameBytes(expected, {actual, actualLength})) {
    return false;
  }
  std::vector<uint8_t> covered(info.signedAttributes->whole.begin(),
                               info.signedAttributes->whole.end());
  covered[0] = kSet;
  return verifySignature(key, method, covered, info.signature);
}

}  // namespace

bool isV1SignatureName(std::string_view name) {
  if (name == "META-INF/MANIFEST.MF") return true;
  const std::string_view child = underMetaInf(name);
  return child.ends_with(kSignatureFileExtension) || hasBlockExtension(child);
}

V1SignatureFiles classifyV1SignatureFiles(const std::vector<std::string_view>& names) {
  const std::set<std::string_view> present(names.begin(), names.end());
  V1SignatureFiles files;
  std::set<std::string_view> used;
  std::set<std::string_view> seen;
  for (const std::string_view name : names) {
    if (!seen.insert(name).second || !hasBlockExtension(underMetaInf(name))) continue;
    std::string signatureFile(blockStem(name));
    signatureFile.append(kSignatureFileExtension);
    const auto sf = present.find(signatureFile);
    if (sf == present.end()) continue;
    files.signers.push_back({std::string(name), signatureFile});
    used.insert(name);
    used.insert(*sf);
  }
  for (const std::string_view name : present) {
    if (used.count(name) == 0 && looksLikeSignatureFile(name)) files.decoys.emplace_back(name);
  }
  return files;
}

int readV1Signers(std::span<const uint8_t> block, std::span<const uint8_t> signatureFile,
                  V1Signers& out) {
  if (block.size() > static_cast<size_t>(LONG_MAX)) return kV1Malformed;
  SignedData data;
  if (!readSignedData(block, data)) return kV1Malformed;
  std::vector<X509Ptr> decoded;
  std::vector<std::vector<uint8_t>> serials;
  for (const std::span<const uint8_t> certificate : data.certificates) {
    decoded.push_back(decodeCertificate(certificate));
    serials.push_back(decoded.back() ? serialOf(decoded.back().get()) : std::vector<uint8_t>{});
  }
  V1Signers signers;
  std::vector<bool> named(data.certificates.size(), false);
  for (const SignerInfo& info : data.signerInfos) {
    for (size_t c = 0; c < decoded.size(); ++c) {
      if (named[c] || !decoded[c] || !sameBytes(serials[c], info.serial) ||
          !sameIssuer(decoded[c].get(), info.issuer)) {
        continue;
      }
      named[c] = true;
      const std::span<const uint8_t> bytes = data.certificates[c];
      signers.signers.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                 signerInfoVerifies(info, decoded[c].get(), signatureFile)});
      break;
    }
  }
  if (signers.signers.empty()) return kV1Malformed;
  signers.unnamedCertificates = static_cast<size_t>(std::count(named.begin(), named.end(), false));
  out = std::move(signers);
  return kV1Ok;
}

int lastV1Certificate(std::span<const uint8_t> der, std::vector<uint8_t>& out) {
  const Pkcs7Ptr pkcs7 = decodeSignedData(der);
  if (!pkcs7) return kV1Malformed;
  const int count = sk_X509_num(pkcs7->d.sign->cert);
  if (count <= 0) return kV1Malformed;
  return derOf(sk_X509_value(pkcs7->d.sign->cert, count - 1), out) ? kV1Ok : kV1Malformed;
}

}  // namespace kiln
