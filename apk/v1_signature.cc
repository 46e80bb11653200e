/*
 * Sorts the entry names of a JAR-signed package into signers and decoys, and takes certificates
 * out of a PKCS#7 signature block. Names are matched strictly for signers and loosely for decoys,
 * so a name that merely resembles a signature file is still reported. Both certificate readers go
 * through decodeSignedData, whose result owns the parsed structure; the stacks they walk are
 * borrowed from it, and the DER they return is a copy that outlives it.
 */
#include "apk/v1_signature.h"

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>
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

// Changes ASCII letters only, so the result does not depend on the locale.
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCopy(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), asciiUpper);
  return upper;
}

// The part after META-INF/ when the name lies directly in it; empty otherwise.
std::string_view directChild(std::string_view name) {
  // META-INF/CERT.RSA gives CERT.RSA, while META-INF/x/CERT.RSA gives an empty view. An empty
  // child fails the extension checks, so callers need no test of their own.
  if (!name.starts_with(kMetaInf)) return {};
  const std::string_view rest = name.substr(kMetaInf.size());
  return rest.find('/') == std::string_view::npos ? rest : std::string_view{};
}

bool hasBlockExtension(std::string_view child) {
  // The name must be longer than the extension: a bare ".RSA" has no stem to pair with a .SF file.
  return std::any_of(
      std::begin(kBlockExtensions), std::end(kBlockExtensions),
      [&](std::string_view ext) { return child.size() > ext.size() && child.ends_with(ext); });
}

// The stem of a signature block's name ("CERT" of CERT.RSA).
std::string_view blockStem(std::string_view child) { return child.substr(0, child.rfind('.')); }

// Looser than the strict check: letter case is ignored and the extension may stand anywhere, so
// META-INF/x/cert.rsa.bak matches. Only the META-INF/ prefix is still compared exactly.
bool looksLikeSignatureFile(std::string_view name) {
  if (!name.starts_with(kMetaInf)) return false;
  const std::string upper = upperCopy(name.substr(kMetaInf.size()));
  return upper.find(".RSA") != std::string::npos || upper.find(".DSA") != std::string::npos ||
         upper.find(".EC") != std::string::npos || upper.find(".SF") != std::string::npos;
}

Pkcs7Ptr decodeSignedData(std::span<const uint8_t> der) {
  // d2i_PKCS7 takes the length as a long, so a larger size must be refused before the cast.
  if (der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = der.data();
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  // Callers dereference d.sign->cert without checks of their own and rely on these.
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7.get()) || pkcs7->d.sign == nullptr ||
      pkcs7->d.sign->cert == nullptr) {
    return nullptr;
  }
  return pkcs7;
}

bool derOf(X509* certificate, std::vector<uint8_t>& out) {
  // The first call only measures. The second writes and moves the cursor, which is why it gets a
  // copy of the pointer.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return false;
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_X509(certificate, &cursor) != length) return false;
  out = std::move(der);
  return true;
}

}  // namespace

bool isV1SignatureName(std::string_view name) {
  if (name == "META-INF/MANIFEST.MF") return true;
  const std::string_view child = directChild(name);
  return (child.size() > kSignatureFileExtension.size() &&
          child.ends_with(kSignatureFileExtension)) ||
         hasBlockExtension(child);
}

V1SignatureFiles classifyV1SignatureFiles(const std::vector<std::string_view>& names) {
  // The set drops duplicate names and sorts them, so the results follow name order, not archive
  // order.
  const std::set<std::string_view> present(names.begin(), names.end());
  V1SignatureFiles files;
  std::set<std::string_view> used;
  for (const std::string_view name : present) {
    const std::string_view child = directChild(name);
    if (!hasBlockExtension(child)) continue;
    std::string signatureFile(kMetaInf);
    // META-INF/CERT.RSA counts as a signer only beside META-INF/CERT.SF. CERT.RSA and CERT.EC may
    // share one .SF and give two signers.
    signatureFile.append(blockStem(child)).append(kSignatureFileExtension);
    const auto sf = present.find(signatureFile);
    if (sf == present.end()) continue;
    files.signers.push_back({std::string(name), signatureFile});
    used.insert(name);
    // Inserts the caller's view, not signatureFile, which is destroyed at the end of this round.
    used.insert(*sf);
  }
  for (const std::string_view name : present) {
    // Also catches a block without its .SF, and a .SF without a block.
    if (used.count(name) == 0 && looksLikeSignatureFile(name)) files.decoys.emplace_back(name);
  }
  return files;
}

int readV1Signers(std::span<const uint8_t> der, V1Signers& out) {
  const Pkcs7Ptr pkcs7 = decodeSignedData(der);
  if (!pkcs7) return kV1Malformed;
  STACK_OF(X509)* set = pkcs7->d.sign->cert;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(pkcs7.get());
  V1Signers signers;
  // One flag per certificate in the set. It keeps two signer infos from listing the same entry
  // twice and later yields the number left unnamed.
  std::vector<bool> named(static_cast<size_t>(sk_X509_num(set)), false);
  for (int i = 0; infos != nullptr && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    const PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(infos, i)->issuer_and_serial;
    if (id == nullptr) continue;
    for (int c = 0; c < sk_X509_num(set); ++c) {
      X509* certificate = sk_X509_value(set, c);
      // Serial and issuer together identify a certificate; the first unclaimed match is taken. The
      // output thus follows the order of the signer infos, not of the set.
      if (named[static_cast<size_t>(c)] ||
          ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), id->serial) != 0 ||
          X509_NAME_cmp(X509_get_issuer_name(certificate), id->issuer) != 0) {
        continue;
      }
      std::vector<uint8_t> certificateDer;
      if (!derOf(certificate, certificateDer)) return kV1Malformed;
      named[static_cast<size_t>(c)] = true;
      signers.certificates.push_back(std::move(certificateDer));
      break;
    }
  }
  // An info that matches nothing is passed over; the read fails only when none matched.
  if (signers.certificates.empty()) return kV1Malformed;
  signers.unnamedCertificates = static_cast<size_t>(std::count(named.begin(), named.end(), false));
  out = std::move(signers);
  return kV1Ok;
}

int lastV1Certificate(std::span<const uint8_t> der, std::vector<uint8_t>& out) {
  const Pkcs7Ptr pkcs7 = decodeSignedData(der);
  if (!pkcs7) return kV1Malformed;
  const int count = sk_X509_num(pkcs7->d.sign->cert);
  // Takes the last certificate by position, without consulting the signer infos: index 2 of 3. An
  // empty set is malformed.
  if (count <= 0) return kV1Malformed;
  return derOf(sk_X509_value(pkcs7->d.sign->cert, count - 1), out) ? kV1Ok : kV1Malformed;
}

}  // namespace kiln
