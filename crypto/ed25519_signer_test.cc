/*
 * Tests signing and verification together, against a published RFC 8032 vector, freshly generated
 * keys and the openssl command line tool. Generated keys differ on each run, so those tests
 * compare results with each other and not with fixed bytes. The last test runs external commands
 * and needs openssl on the path.
 */
#include "crypto/ed25519_signer.h"

#include "base/bytes.h"
#include "base/hex.h"
#include "crypto/ed25519_public_key.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

// Bad digits are reported as a test failure, but the test goes on with whatever was decoded.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(hexDecode(hex, out)) << hex;
  return out;
}

std::span<const uint8_t> bytesOf(const std::string& s) { return asBytes(s); }

// RFC 8032, section 7.1, test 1: the empty message.
constexpr const char* kRfcPublicKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519Test, PublishedVectorVerifiesAndItsKeyIdIsTheSha256Prefix) {
  std::optional<Ed25519PublicKey> key = Ed25519PublicKey::fromText(kRfcPublicKey);
  ASSERT_TRUE(key);
  std::vector<uint8_t> signature = fromHex(kRfcSignature);
  // The empty braces are the vector's empty message.
  EXPECT_TRUE(key->verify({}, signature));
  EXPECT_FALSE(key->verify(bytesOf("x"), signature));
  EXPECT_EQ(key->idText(), "21fe31dfa154a261");
}

TEST(Ed25519Test, SignatureFailsForAnyFlippedByteAndForAnotherKey) {
  std::optional<Ed25519Signer> signer = Ed25519Signer::generate();
  std::optional<Ed25519Signer> other = Ed25519Signer::generate();
  ASSERT_TRUE(signer && other);
  std::vector<uint8_t> message = fromHex("00112233445566778899");
  std::optional<Ed25519Signature> signature = signer->sign(message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(signer->publicKey().verify(message, *signature));
  EXPECT_FALSE(other->publicKey().verify(message, *signature));
  for (size_t i = 0; i < signature->size(); ++i) {
    SCOPED_TRACE(i);
    // Each pass starts from a fresh copy, so exactly one bit differs from the good signature.
    Ed25519Signature flipped = *signature;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(signer->publicKey().verify(message, flipped));
  }
  for (size_t i = 0; i < message.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> flipped = message;
    flipped[i] ^= 0x80;
    EXPECT_FALSE(signer->publicKey().verify(flipped, *signature));
  }
  // A signature cut to 63 bytes is refused for its length alone.
  EXPECT_FALSE(signer->publicKey().verify(message, std::span(*signature).first(63)));
}

TEST(Ed25519Test, KeysSurviveTheirPemAndHexForms) {
  std::optional<Ed25519Signer> signer = Ed25519Signer::generate();
  ASSERT_TRUE(signer);
  std::optional<Ed25519Signer> reread = Ed25519Signer::fromPem(signer->privatePem());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->publicKey(), signer->publicKey());
  std::string pem = signer->publicKey().toPem();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(Ed25519PublicKey::fromText(pem), signer->publicKey());
  // Upper-case digits with white space around them exercise both liberties fromText allows for the
  // hexadecimal form.
  const std::string hex = hexEncode(signer->publicKey().raw(), HexCase::kUpper);
  EXPECT_EQ(Ed25519PublicKey::fromText("  " + hex + "\n"), signer->publicKey());
}

TEST(Ed25519Test, OtherTextIsNoKey) {
  std::optional<Ed25519Signer> signer = Ed25519Signer::generate();
  ASSERT_TRUE(signer);
  std::string publicPem = signer->publicKey().toPem();
  std::string damaged = publicPem;
  // The header line takes 27 characters with its newline, so index 30 is the fourth base64
  // character. It carries the low six bits of the third DER byte, the inner SEQUENCE tag 0x30;
  // turning its 'w' into 'A' makes that byte 0x00. The text remains valid base64, so it is the key
  // structure that gets rejected. The conditional guarantees that the character changes.
  damaged[30] = damaged[30] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      "",
      std::string(kRfcPublicKey).substr(2),  // 31 bytes
      std::string(kRfcPublicKey) + "00",     // 33 bytes
      std::string(kRfcPublicKey).replace(0, 1, "g"),
      signer->privatePem(),  // a private key is no public key
      damaged,
      "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Ed25519PublicKey::fromText(text));
  }
  // The reverse of the private key case above: a public block holds nothing to sign with.
  EXPECT_FALSE(Ed25519Signer::fromPem(publicPem));
  EXPECT_FALSE(Ed25519Signer::fromPem("garbage"));
}

// The openssl tool is an independent reader and writer of the same PEM forms and signatures.
TEST(Ed25519Test, InteroperatesWithTheOpensslTool) {
  fixtures::TempDir dir;
  std::string key = dir.file("key.pem");
  ASSERT_EQ(fixtures::runCommand("openssl genpkey -algorithm ed25519 -out " + key).exitCode, 0);
  std::optional<Ed25519Signer> signer = Ed25519Signer::fromPem(fixtures::readFile(key));
  ASSERT_TRUE(signer);
  fixtures::CommandResult pub = fixtures::runCommand("openssl pkey -in " + key + " -pubout");
  ASSERT_EQ(pub.exitCode, 0);
  // Compares the PEM text itself, so line breaks and the final newline must agree too.
  EXPECT_EQ(pub.output, signer->publicKey().toPem());

  std::string message = "a message of the publisher\n";
  ASSERT_TRUE(fixtures::writeFile(dir.file("message"), message));
  // With -rawin the tool takes the file as the message itself and not as a digest made beforehand,
  // which matches what sign does.
  ASSERT_EQ(fixtures::runCommand("openssl pkeyutl -sign -rawin -inkey " + key + " -in " +
                                 dir.file("message") + " -out " + dir.file("sig"))
                .exitCode,
            0);
  fixtures::Bytes theirs = fixtures::readBytes(dir.file("sig"));
  EXPECT_TRUE(signer->publicKey().verify(bytesOf(message), theirs));
  std::optional<Ed25519Signature> ours = signer->sign(bytesOf(message));
  ASSERT_TRUE(ours);
  EXPECT_EQ(fixtures::Bytes(ours->begin(), ours->end()), theirs);  // Ed25519 is deterministic
}

}  // namespace
}  // namespace kiln
