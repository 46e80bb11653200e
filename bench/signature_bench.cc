// Checking the signature of a database file, 1 KiB to 16 MiB: one SHA-256 pass over the bytes and
// one Ed25519 verification. Set beside BM_DecipherBlock of the same sizes, it is what a load under
// trusted keys costs on top of the decipher every load makes.
//
// Then the signer checks of a package: BM_BlockSignatureCheck, one verification of a signer's
// signed data (1.5 KiB, as apksigner's are) for each algorithm of the APK signature schemes the
// scanner checks (RSA-2048 PKCS#1 v1.5 and PSS, ECDSA P-256, DSA-2048); BM_V1SignerCheck, a v1
// PKCS#7 block read and its SignerInfo verified over the .SF; BM_BlockSignatureCheckFreshKey, the
// same checks with a key the checker has not decoded before (it keeps a few decoded keys, as one
// package's signers share a key); BM_SignersOfReleasedPackage, the
// whole certificateMd5 of a small package signed v1, v2 and v3 (three verifications), one
// package again and again, or six in turn (each key decoded anew).
#include "apk/apk_file.h"
#include "apk/signature_check.h"
#include "apk/v1_signature.h"
#include "crypto/ed25519_signer.h"
#include "crypto/signature_record.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/signing_block_builder.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include "benchmark/benchmark.h"
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiln {
namespace {

void BM_CheckSignature(benchmark::State& state) {
  std::vector<uint8_t> file(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  std::optional<Ed25519Signer> signer = Ed25519Signer::generate();
  std::optional<SignatureRecord> record =
      signer ? signContent(*signer, SignedKind::kDatabaseFile, 1, file) : std::nullopt;
  if (!record) {
    state.SkipWithError("no key");
    return;
  }
  const std::vector<uint8_t> bytes = record->encode();
  const std::vector<Ed25519PublicKey> keys = {signer->publicKey()};
  for (auto _ : state) {
    SignatureCheck check = checkSignature(bytes, SignedKind::kDatabaseFile, 1, file, keys);
    if (check.code != kSignatureValid) {
      state.SkipWithError("the signature does not check");
      break;
    }
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_CheckSignature)->RangeMultiplier(4)->Range(1 << 10, 16 << 20);

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A key of the kind algorithm `id` signs with.
Key keyFor(const SignatureMethod& method) {
  switch (method.signature.kind) {
    case SignatureKind::kRsaPkcs1:
    case SignatureKind::kRsaPss:
      return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case SignatureKind::kEcdsa:
      return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case SignatureKind::kDsa: {
      const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
          EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
      EVP_PKEY* parameters = nullptr;
      if (!context || EVP_PKEY_paramgen_init(context.get()) != 1 ||
          EVP_PKEY_CTX_set_dsa_paramgen_bits(context.get(), 2048) != 1 ||
          EVP_PKEY_paramgen(context.get(), &parameters) != 1) {
        return nullptr;
      }
      const Key params(parameters);
      const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keygen(
          EVP_PKEY_CTX_new(params.get(), nullptr), EVP_PKEY_CTX_free);
      EVP_PKEY* key = nullptr;
      if (!keygen || EVP_PKEY_keygen_init(keygen.get()) != 1 ||
          EVP_PKEY_keygen(keygen.get(), &key) != 1) {
        return nullptr;
      }
      return Key(key);
    }
  }
  return nullptr;
}

// The key's SubjectPublicKeyInfo, as a signer block carries it.
std::vector<uint8_t> keyInfo(EVP_PKEY* key) {
  const int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_PUBKEY(key, &cursor) != length) return {};
  return der;
}

std::vector<uint8_t> signWith(EVP_PKEY* key, const SignatureMethod& method,
                              const std::vector<uint8_t>& data) {
  const EVP_MD* digest =
      method.signature.digest == DigestAlgorithm::kSha512 ? EVP_sha512() : EVP_sha256();
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        EVP_MD_CTX_free);
  EVP_PKEY_CTX* keyContext = nullptr;
  size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), &keyContext, digest, nullptr, key) != 1) {
    return {};
  }
  if (method.signature.kind == SignatureKind::kRsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, digest) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, method.signature.saltLength) != 1)) {
    return {};
  }
  if (EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) != 1) return {};
  std::vector<uint8_t> signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    return {};
  }
  signature.resize(length);
  return signature;
}

// `count` keys of the kind algorithm `id` signs with, each with its signature over `signedData`.
struct SignedByKeys {
  SignatureMethod method;
  std::vector<std::vector<uint8_t>> keyInfos, signatures;
};

bool signByKeys(uint32_t id, size_t count, const std::vector<uint8_t>& signedData,
                SignedByKeys& out) {
  if (!blockSignatureMethod(id, out.method)) return false;
  for (size_t i = 0; i < count; ++i) {
    const Key key = keyFor(out.method);
    if (!key) return false;
    out.keyInfos.push_back(keyInfo(key.get()));
    out.signatures.push_back(signWith(key.get(), out.method, signedData));
    if (out.signatures.back().empty() ||
        !verifySignature(out.keyInfos.back(), out.method, signedData, out.signatures.back())) {
      return false;
    }
  }
  return true;
}

// One check after another with `keys` keys in turn: one key is decoded once, more keys than the
// checker keeps are decoded on every check.
void blockSignatureChecks(benchmark::State& state, size_t keys) {
  std::vector<uint8_t> signedData(1536);
  for (size_t i = 0; i < signedData.size(); ++i) signedData[i] = static_cast<uint8_t>(i * 7);
  SignedByKeys batch;
  if (!signByKeys(static_cast<uint32_t>(state.range(0)), keys, signedData, batch)) {
    state.SkipWithError("no signature to check");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(verifySignature(batch.keyInfos[next], batch.method, signedData,
                                             batch.signatures[next]));
    next = (next + 1) % keys;
  }
}

void BM_BlockSignatureCheck(benchmark::State& state) { blockSignatureChecks(state, 1); }
void BM_BlockSignatureCheckFreshKey(benchmark::State& state) { blockSignatureChecks(state, 6); }

// 0x0103 RSA PKCS#1 v1.5 SHA-256, 0x0104 the same with SHA-512, 0x0101 RSA-PSS SHA-256,
// 0x0201 ECDSA P-256 SHA-256, 0x0301 DSA-2048 SHA-256.
BENCHMARK(BM_BlockSignatureCheck)
    ->ArgName("algorithm")
    ->Arg(0x0103)
    ->Arg(0x0104)
    ->Arg(0x0101)
    ->Arg(0x0201)
    ->Arg(0x0301)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockSignatureCheckFreshKey)
    ->ArgName("algorithm")
    ->Arg(0x0103)
    ->Arg(0x0201)
    ->Unit(benchmark::kMicrosecond);

void BM_V1SignerCheck(benchmark::State& state) {
  const fixtures::TestCertificate signer = fixtures::makeSelfSigned(
      state.range(0) == 0 ? fixtures::KeyKind::kRsa : fixtures::KeyKind::kEc, "bench");
  const fixtures::Bytes sf(700, 'S');
  const fixtures::Bytes block = fixtures::makeSignedData({signer}, sf);
  V1Signers read;
  if (readV1Signers(block, sf, read) != kV1Ok || !read.signers[0].verified) {
    state.SkipWithError("the block does not verify");
    return;
  }
  for (auto _ : state) {
    V1Signers each;
    benchmark::DoNotOptimize(readV1Signers(block, sf, each));
  }
}
// 0: RSA-2048, 1: ECDSA P-256.
BENCHMARK(BM_V1SignerCheck)->ArgName("ec")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A small package signed v1, v2 and v3 by a fresh RSA key, written to `path`.
bool writeReleasedPackage(const std::string& path) {
  const fixtures::TestCertificate cert = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "r");
  const fixtures::Bytes sf = fixtures::bytesOf("Signature-Version: 1.0\r\n\r\n");
  fixtures::SchemeSigner signer;
  signer.certificates = {cert};
  return fixtures::ZipBuilder()
      .addStored("AndroidManifest.xml", "manifest")
      .addStored("META-INF/CERT.SF", sf)
      .addStored("META-INF/CERT.RSA", fixtures::makeSignedData({cert}, sf))
      .beforeCentralDirectory(
          fixtures::signingBlock({{0x7109871a, fixtures::signedSchemeValue({signer}, false)},
                                  {0xf05368c0, fixtures::signedSchemeValue({signer}, true)}}))
      .writeFile(path);
}

// certificateMd5 of `packages` packages in turn, each signed by its own key: with one, its key
// is decoded once for the whole run; with more than the checker keeps, once for each package,
// as a scan of many packages does.
void BM_SignersOfReleasedPackage(benchmark::State& state) {
  static fixtures::TempDir dir;
  std::vector<std::string> paths;
  for (int64_t i = 0; i < state.range(0); ++i) {
    paths.push_back(dir.file("released-" + std::to_string(i) + ".apk"));
    if (!writeReleasedPackage(paths.back())) {
      state.SkipWithError("cannot write the package");
      return;
    }
  }
  std::string md5;
  size_t next = 0;
  for (auto _ : state) {
    ApkFile apk{ApkOptions{}};
    if (apk.open(paths[next]) != kApkOk || apk.certificateMd5(md5) != kApkOk ||
        apk.report().signers.size() != 2 || !apk.report().signers[0].verified) {
      state.SkipWithError("the package's signers do not verify");
      break;
    }
    next = (next + 1) % paths.size();
  }
}
BENCHMARK(BM_SignersOfReleasedPackage)
    ->ArgName("packages")
    ->Arg(1)
    ->Arg(6)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiln
