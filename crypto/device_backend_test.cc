// The device build's crypto (digest_device.cc, public_key_device.cc, ed25519_public_key_device.cc
// over libsodium, and the platform functions), checked against OpenSSL on the host.
#include "base/hex.h"
#include "crypto/digest.h"
#include "crypto/ed25519_public_key.h"
#include "crypto/platform_crypto.h"
#include "crypto/public_key_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace kiln {
namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The bytes depend only on the index, so a shorter pattern is a prefix of a longer one. 131 * i
// alone would repeat every 256 bytes; adding i >> 8 shifts each later block, so byte 0 is 0 and
// byte 256 is 1.
Bytes pattern(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return out;
}

const EVP_MD* opensslDigest(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return EVP_md5();
    case DigestAlgorithm::kSha1:
      return EVP_sha1();
    case DigestAlgorithm::kSha224:
      return EVP_sha224();
    case DigestAlgorithm::kSha256:
      return EVP_sha256();
    case DigestAlgorithm::kSha384:
      return EVP_sha384();
    case DigestAlgorithm::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}

std::string opensslHex(DigestAlgorithm algorithm, const Bytes& data) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, opensslDigest(algorithm), nullptr),
            1);
  return hexEncode({digest, size});
}

// The word "failed" is no hex text, so a refusal cannot pass for a digest. Only the first
// digestSize bytes are compared, as the buffer has room for the longest digest.
std::string deviceHex(DigestAlgorithm algorithm, const Bytes& data) {
  std::array<uint8_t, kMaxDigestSize> out{};
  if (!computeDigest(algorithm, data, out)) return "failed";
  return hexEncode(std::span<const uint8_t>(out).first(digestSize(algorithm)));
}

// What the platform was asked, and what it answers.
struct PlatformProbe {
  std::string algorithm;
  // Stays -1 until probeVerify runs, which tells an untouched probe from a salt length of 0.
  int saltLength = -1;
  int calls = 0;
  bool answer = false;
  size_t digestLength = 0;  // 0: the true length of the named digest
};
// The two platform functions below take no context argument, so they report and get their orders
// through this variable. A test that counts calls must reset it first.
PlatformProbe probe;

// Checks no signature: it records the name and salt length it was given and returns the answer the
// test has chosen.
bool probeVerify(const char* algorithm, std::span<const uint8_t>, std::span<const uint8_t>,
                 std::span<const uint8_t>, int saltLength) {
  probe.algorithm = algorithm;
  probe.saltLength = saltLength;
  ++probe.calls;
  return probe.answer;
}

// The platform's digest as java.security names it, computed by OpenSSL.
size_t opensslPlatformDigest(const char* algorithm, std::span<const uint8_t> data,
                             std::span<uint8_t> out) {
  ++probe.calls;
  probe.algorithm = algorithm;
  const EVP_MD* md = EVP_get_digestbyname(algorithm);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) != 1) {
    return 0;
  }
  // With digestLength 19 and SHA-1, 19 of the 20 bytes are copied and 19 is returned, so the code
  // under test has to notice the wrong length. The copy is limited to the real size, so a longer
  // claimed length does not read past the digest.
  const size_t given = probe.digestLength != 0 ? probe.digestLength : size;
  if (given > out.size()) return 0;
  std::copy(digest, digest + std::min<size_t>(size, given), out.begin());
  return given;
}

class DeviceBackendTest : public ::testing::Test {
 protected:
  // Installed platform functions outlast the test that set them, so they are cleared before and
  // after each one.
  void SetUp() override {
    probe = PlatformProbe{};
    setPlatformCrypto({});
  }
  void TearDown() override { setPlatformCrypto({}); }
};

constexpr DigestAlgorithm kAll[] = {DigestAlgorithm::kMd5,    DigestAlgorithm::kSha1,
                                    DigestAlgorithm::kSha224, DigestAlgorithm::kSha256,
                                    DigestAlgorithm::kSha384, DigestAlgorithm::kSha512};
// The sizes sit around the padding limits. With 64-byte blocks, 55 bytes leave just enough room
// for the marker byte and the 8-byte length (55 + 1 + 8 = 64), while 56 need another block. With
// 128-byte blocks and a 16-byte length the same step lies between 111 and 112.
constexpr size_t kSizes[] = {0, 1, 55, 56, 64, 111, 112, 128, 1000, 70000};

// The algorithms that computeDigest passes to platformDigest; this must change together with the
// switch there.
bool isPlatforms(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::kSha1 || algorithm == DigestAlgorithm::kSha224 ||
         algorithm == DigestAlgorithm::kSha384;
}

TEST_F(DeviceBackendTest, EveryDigestEqualsOpenSslsAndThePlatformsFailClosedWithoutFunctions) {
  // The round without functions comes first, because the functions installed in the second stay in
  // place. In the first round the platform's three algorithms must fail while the other three
  // still match OpenSSL.
  for (const bool installed : {false, true}) {
    if (installed) setPlatformCrypto({.verify = nullptr, .digest = opensslPlatformDigest});
    for (DigestAlgorithm algorithm : kAll) {
      for (size_t size : kSizes) {
        const Bytes data = pattern(size);
        const std::string expected =
            !installed && isPlatforms(algorithm) ? "failed" : opensslHex(algorithm, data);
        EXPECT_EQ(deviceHex(algorithm, data), expected)
            << "algorithm " << static_cast<int>(algorithm) << " size " << size;
      }
    }
  }
}

TEST_F(DeviceBackendTest, APlatformDigestOfTheWrongLengthOrIntoTooSmallABufferFails) {
  setPlatformCrypto({.verify = nullptr, .digest = opensslPlatformDigest});
  // One byte short of SHA-1's 20.
  probe.digestLength = 19;
  EXPECT_EQ(deviceHex(DigestAlgorithm::kSha1, pattern(10)), "failed");
  // Back to the true length, so that the next failure can come only from the buffer: 47 bytes
  // where SHA-384 needs 48, then 31 where SHA-256 needs 32.
  probe.digestLength = 0;
  std::array<uint8_t, 47> small{};
  EXPECT_FALSE(computeDigest(DigestAlgorithm::kSha384, pattern(10), small));
  std::array<uint8_t, 31> tooSmall{};
  EXPECT_FALSE(computeDigest(DigestAlgorithm::kSha256, pattern(10), tooSmall));
}

TEST_F(DeviceBackendTest, Sha256InPartsEqualsTheWholeAndEndsWithFinish) {
  const Bytes data = pattern(5000);
  // Single bytes, sizes on and beside the 64-byte block, and 4999, which leaves one byte for the
  // last call.
  for (size_t piece : {1, 63, 64, 65, 4999}) {
    Sha256 sha;
    for (size_t done = 0; done < data.size(); done += piece) {
      sha.update(std::span<const uint8_t>(data).subspan(done, std::min(piece, data.size() - done)));
    }
    std::array<uint8_t, kSha256Size> out{};
    ASSERT_TRUE(sha.finish(out));
    EXPECT_EQ(hexEncode(out), opensslHex(DigestAlgorithm::kSha256, data)) << piece;
    // finish has dropped the state, so this update is ignored and the second finish returns false.
    sha.update(data);
    EXPECT_FALSE(sha.finish(out));
  }
}

// The arguments after the type are variadic and depend on it: RSA reads a size_t, so the width
// must be spelled out, EC reads a curve name, and the other types used here read nothing.
Key generate(const char* type, const char* parameter = nullptr) {
  Key key(nullptr, EVP_PKEY_free);
  if (std::string(type) == "RSA") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  } else if (std::string(type) == "EC") {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", parameter));
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  }
  return key;
}

// DSA needs its domain parameters first.
Key generateDsa() {
  // Two contexts are needed: the first generates the parameters, the second is created from them
  // and generates the key. `parameters` owns the first result and releases it on return.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* params = nullptr;
  EXPECT_EQ(EVP_PKEY_paramgen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), 1024), 1);
  EXPECT_EQ(EVP_PKEY_paramgen(ctx.get(), &params), 1);
  Key parameters(params, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keyCtx(
      EVP_PKEY_CTX_new(parameters.get(), nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(keyCtx.get()), 1);
  EXPECT_EQ(EVP_PKEY_keygen(keyCtx.get(), &key), 1);
  return Key(key, EVP_PKEY_free);
}

Bytes spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer itself. The caller owns it, so it is copied
  // into the vector and then released with OPENSSL_free.
  const int size = i2d_PUBKEY(key, &der);
  EXPECT_GT(size, 0);
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

TEST_F(DeviceBackendTest, TheKindOfKeyIsReadFromTheSpkiAndDamagedOnesAreUnknown) {
  const Key rsa = generate("RSA");
  const Key ec = generate("EC", "P-256");
  const Key dsa = generateDsa();
  const Key ed = generate("ED25519");
  const struct {
    Bytes spki;
    PublicKeyKind kind;
  } cases[] = {{spkiOf(rsa.get()), PublicKeyKind::kRsa},
               {spkiOf(ec.get()), PublicKeyKind::kEc},
               {spkiOf(dsa.get()), PublicKeyKind::kDsa},
               {spkiOf(ed.get()), PublicKeyKind::kUnknown},
               {{}, PublicKeyKind::kUnknown},
               {{0x30, 0x84, 0xff, 0xff, 0xff, 0xff}, PublicKeyKind::kUnknown},
               {{0x30, 0x80, 0x30, 0x00}, PublicKeyKind::kUnknown}};
  // The Ed25519 key is well formed, yet its expected kind is kUnknown. The last two inputs are
  // damaged in their lengths: one claims 4294967295 bytes with none following, the other opens an
  // indefinite length and has no end marker.
  for (const auto& c : cases) {
    EXPECT_EQ(publicKeyKind(c.spki), c.kind) << hexEncode(c.spki);
    // Every shorter or longer form of a key is no key: the outer element must span it exactly.
    for (size_t size = 0; size < c.spki.size(); ++size) {
      EXPECT_EQ(publicKeyKind(std::span<const uint8_t>(c.spki).first(size)),
                PublicKeyKind::kUnknown);
    }
    // One extra byte after a complete key must also make it unknown.
    Bytes longer = c.spki;
    longer.push_back(0);
    EXPECT_EQ(publicKeyKind(longer), PublicKeyKind::kUnknown);
  }
}

TEST_F(DeviceBackendTest, SignaturesGoToThePlatformByTheirJavaNamesAndFailClosed) {
  const Bytes rsa = spkiOf(generate("RSA").get());
  const Bytes ec = spkiOf(generate("EC", "P-256").get());
  const Bytes data = pattern(100);
  const Bytes signature = pattern(64);
  using K = SignatureKind;
  using D = DigestAlgorithm;
  // The first four rows fit their key and reach the platform. PSS passes its salt length on, while
  // the 7 given with ECDSA arrives as 0. The other four are refused beforehand: three pair a
  // signature kind with a key of another kind, and one has a negative salt length.
  const struct {
    PublicKeySignature method;
    const Bytes* key;
    std::string algorithm;  // empty: refused before the platform is asked
    int salt;
  } cases[] = {
      {{K::kRsaPkcs1, D::kSha256, 0}, &rsa, "SHA256withRSA", 0},
      {{K::kRsaPkcs1, D::kSha1, 0}, &rsa, "SHA1withRSA", 0},
      {{K::kRsaPss, D::kSha512, 64}, &rsa, "SHA512withRSA/PSS", 64},
      {{K::kEcdsa, D::kSha384, 7}, &ec, "SHA384withECDSA", 0},
      {{K::kDsa, D::kSha224, 0}, &rsa, "", 0},
      {{K::kEcdsa, D::kSha256, 0}, &rsa, "", 0},
      {{K::kRsaPss, D::kSha256, 32}, &ec, "", 0},
      {{K::kRsaPss, D::kSha256, -1}, &rsa, "", 0},
  };
  for (const auto& c : cases) {
    // With no functions installed even the rows that fit must fail.
    setPlatformCrypto({});
    probe = PlatformProbe{};
    EXPECT_FALSE(verifyPublicKeySignature(c.method, *c.key, data, signature));
    setPlatformCrypto({.verify = probeVerify, .digest = nullptr});
    for (const bool answer : {false, true}) {
      // Reset for each answer, so that `calls` counts one verification. The result must follow the
      // platform's answer, but only for rows that reach it.
      probe = PlatformProbe{};
      probe.answer = answer;
      const bool verified = verifyPublicKeySignature(c.method, *c.key, data, signature);
      EXPECT_EQ(verified, answer && !c.algorithm.empty()) << c.algorithm;
      EXPECT_EQ(probe.calls, c.algorithm.empty() ? 0 : 1) << c.algorithm;
      if (!c.algorithm.empty()) {
        EXPECT_EQ(probe.algorithm, c.algorithm);
        EXPECT_EQ(probe.saltLength, c.salt);
      }
    }
  }
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
  char* data = nullptr;
  // `data` points into memory the BIO owns, so the string copies it before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Bytes ed25519Sign(EVP_PKEY* key, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes signature(64);
  size_t size = signature.size();
  // Ed25519 does its own hashing, so no digest is named and the message is signed in one call
  // instead of through updates. `size` goes in as the room available and comes back as the length
  // written.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()), 1);
  return signature;
}

TEST_F(DeviceBackendTest, Ed25519KeysReadAndWriteOpenSslsPemAndCheckItsSignatures) {
  const Key key = generate("ED25519");
  std::array<uint8_t, 32> raw{};
  size_t rawSize = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &rawSize), 1);
  const std::string pem = pemOf(key.get());

  // The same key is read in both accepted forms, PEM and 64 hex digits with white space around
  // them, and the two results must be equal.
  const std::optional<Ed25519PublicKey> fromPem = Ed25519PublicKey::fromText(pem);
  const std::optional<Ed25519PublicKey> fromHex =
      Ed25519PublicKey::fromText(" " + hexEncode(raw) + "\n");
  ASSERT_TRUE(fromPem);
  ASSERT_TRUE(fromHex);
  EXPECT_EQ(fromPem->raw(), raw);
  EXPECT_TRUE(*fromPem == *fromHex);
  EXPECT_EQ(fromPem->toPem(), pem);
  // The id is the first 8 bytes of the SHA-256 of the raw key, which make 16 hex digits.
  EXPECT_EQ(hexEncode(fromPem->id()),
            opensslHex(DigestAlgorithm::kSha256, Bytes(raw.begin(), raw.end())).substr(0, 16));

  const Bytes message = pattern(300);
  Bytes signature = ed25519Sign(key.get(), message);
  EXPECT_TRUE(fromPem->verify(message, signature));
  // The same message without its last byte, then a signature one byte short, and below that a
  // single flipped bit: each must fail on its own.
  EXPECT_FALSE(fromPem->verify(pattern(299), signature));
  EXPECT_FALSE(fromPem->verify(message, std::span<const uint8_t>(signature).first(63)));
  signature[10] ^= 0x04;
  EXPECT_FALSE(fromPem->verify(message, signature));
}

TEST_F(DeviceBackendTest, TextThatIsNoEd25519PublicKeyIsRefused) {
  const std::string rsaPem = pemOf(generate("RSA").get());
  const std::string edPem = pemOf(generate("ED25519").get());
  // The index of the first base64 character, just after the header line.
  const size_t body = edPem.find('\n') + 1;
  std::string flipped = edPem;
  // Choosing between two letters makes sure the character really changes, whatever stood there.
  flipped[body + 5] = flipped[body + 5] == 'A' ? 'B' : 'A';  // the fixed prefix is damaged
  std::string badCharacter = edPem;
  badCharacter[body + 20] = '*';
  // Cuts the text at the padding sign and puts the footer back, so that only the padding is
  // missing.
  const std::string unpadded = edPem.substr(0, edPem.find('=')) + "\n-----END PUBLIC KEY-----\n";
  const std::string cases[] = {
      "",
      rsaPem,
      flipped,
      badCharacter,
      unpadded,
      edPem.substr(0, edPem.size() / 2),
      "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
      std::string(64, '0').substr(1),
      std::string(64, 'g'),
      std::string(66, '0'),
  };
  // The last three texts miss the hex form narrowly: 63 digits, 64 characters that are not hex
  // digits, and 66 digits, one byte too many.
  for (const std::string& text : cases) EXPECT_FALSE(Ed25519PublicKey::fromText(text)) << text;
}

}  // namespace
}  // namespace kiln
