/*
 * Checks the signing block reader from outside, comparing its result codes, certificates and
 * listed identities with expected values. The early tests use packages signed on the spot:
 * signPackage runs openssl, zip and apksigner through the shell, signedPackage keeps the result
 * for the whole process, and mapBlock finds the byte positions that the damage cases alter. The
 * later tests build blocks in memory, first with signers that sign nothing, to test the listing,
 * then with real keys, to test verification, pair skipping and the choice by target SDK. The
 * scratch directory and the package cache are shared between tests and created on first use.
 */
#include "apk/signing_block.h"

#include "apk/signing_block_format.h"
#include "tools/fixtures/byte_writer.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/signing_block_builder.h"
#include "tools/fixtures/signing_tools.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kiln {
namespace {

namespace fmt = signing_format;
using Bytes = std::vector<uint8_t>;

// ---- Tools and files -------------------------------------------------------------------------

std::string findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty string, which gives the loop no directory, so the tool counts
  // as missing.
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    // Relative entries are passed over because run changes directory before the command starts, so
    // a relative candidate would then name another place.
    if (!dir.empty() && dir[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// One scratch directory per test process, removed at exit.
fixtures::TempDir& scratch() {
  static fixtures::TempDir dir;
  return dir;
}

// The central directory offset from the last end-of-central-directory record.
uint32_t centralDirectoryOffset(const Bytes& zip) {
  // The end record is at least 22 bytes long, so the search starts there and moves back: with 100
  // bytes pos starts at 79 and the loop condition lowers it to 78 before the first look. The zip
  // must hold at least 21 bytes, or the subtraction wraps.
  for (size_t pos = zip.size() - 21; pos-- > 0;) {
    // The directory offset is the u32 that lies 16 bytes into the record.
    if (fixtures::u32At(zip, pos) == 0x06054b50) return fixtures::u32At(zip, pos + 16);
  }
  // Offset 0 leaves no room for a footer, so the finder answers kSignerAbsent for it.
  return 0;
}

// ---- Packages signed by apksigner ------------------------------------------------------------

enum class KeyType { kRsa, kEc };

// One way of signing the test package. signPackage turns it into command line options, and the
// parameterized test also takes its expected scheme from it.
struct SigningSetup {
  // Used as directory name, certificate common name, cache key and test name, so it must be unique
  // among the setups and made of letters and digits alone.
  const char* name;
  KeyType key;
  // Given to apksigner both when signing and when verifying.
  int minSdk;
  bool v2;
  bool v3;
  // The scheme findSignerCertificate must choose for its default target: the newest one the setup
  // enables.
  SignatureScheme expected;
};

// Filled by signPackage and then held in signedPackage's map, from which tests read it through a
// const pointer. A test that wants to damage the bytes copies them first.
struct SignedPackage {
  Bytes bytes;
  // Stays 0 when the file is too short to hold an end-of-central-directory record.
  uint32_t cdOffset = 0;
  std::string printedMd5;  // as `apksigner verify --print-certs` prints it, upper-case
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// SigningSetup. Without it a failing parameter is printed as raw bytes.
void PrintTo(const SigningSetup& setup, std::ostream* os) { *os << setup.name; }

// The SDK in each setup is the first release that verifies its oldest enabled scheme: 24 where v2
// is on, 28 where v3 stands alone.
constexpr SigningSetup kRsaV2{"RsaV2", KeyType::kRsa, 24, true, false, SignatureScheme::kV2};
constexpr SigningSetup kRsaV3{"RsaV3", KeyType::kRsa, 28, false, true, SignatureScheme::kV3};
constexpr SigningSetup kRsaV2AndV3{"RsaV2AndV3", KeyType::kRsa, 24,
                                   true,         true,          SignatureScheme::kV3};
constexpr SigningSetup kEcV2{"EcV2", KeyType::kEc, 24, true, false, SignatureScheme::kV2};

// Runs `command` in `dir`; its output goes to `output` there, its errors to log.txt.
bool run(const std::string& dir, const std::string& command,
         const std::string& output = "log.txt") {
  // The redirections belong to the command after the cd, so both files are opened inside `dir`.
  // They append, which keeps the messages of earlier steps in log.txt for the failure text of
  // signPackage. Nothing is quoted: paths and names must hold no spaces or shell characters.
  const std::string line = "cd " + dir + " && " + command + " >>" + output + " 2>>log.txt";
  // A failed cd gives a nonzero status too, since the command after && is then not run.
  return std::system(line.c_str()) == 0;
}

// Returns an empty string on success and the reason otherwise. The caller must have ruled out
// missing tools with missingTool, because findTool's empty answer would leave a command line
// without a program.
std::string signPackage(const SigningSetup& setup, SignedPackage& out) {
  const std::string openssl = findTool("openssl"), apksigner = findTool("apksigner"),
                    zip = findTool("zip");
  const std::string dir = scratch().path() + "/" + setup.name;
  std::filesystem::create_directories(dir);
  // The manifest is plain text rather than binary XML, so apksigner could not read a minimum SDK
  // from it; that is why both apksigner calls below name one.
  std::ofstream(dir + "/AndroidManifest.xml") << "placeholder";
  std::ofstream(dir + "/classes.dex") << "dex placeholder";
  const std::string keyOption = setup.key == KeyType::kRsa
                                    ? "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                                    : "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
  const std::string sdk = std::to_string(setup.minSdk);
  // The leading space separates the value from the option in front of it, which is written without
  // a trailing one.
  const auto onOff = [](bool on) { return on ? " true" : " false"; };
  // The order matters, since each step reads files written earlier: key.pem gives key.pk8 and
  // cert.pem, these sign unsigned.apk into signed.apk, and the last step verifies that. The &&
  // chain stops at the first failure.
  const bool ok =
      run(dir, zip + " -q -0 -X unsigned.apk AndroidManifest.xml classes.dex") &&
      run(dir, openssl + " genpkey " + keyOption + " -out key.pem") &&
      run(dir, openssl + " pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out key.pk8") &&
      run(dir, openssl + " req -new -x509 -key key.pem -subj /CN=" + setup.name +
                   " -days 30 -out cert.pem") &&
      run(dir, apksigner + " sign --key key.pk8 --cert cert.pem --min-sdk-version " + sdk +
                   " --v1-signing-enabled false --v2-signing-enabled" + onOff(setup.v2) +
                   " --v3-signing-enabled" + onOff(setup.v3) +
                   " --v4-signing-enabled false --out signed.apk unsigned.apk") &&
      run(dir, apksigner + " verify --min-sdk-version " + sdk + " --print-certs signed.apk",
          "verify.txt");
  // The log holds the error output of every step that ran, so the message shows the cause and not
  // just the failed status.
  if (!ok) {
    const Bytes log = fixtures::readBytes(dir + "/log.txt");
    return "signing failed: " + std::string(log.begin(), log.end());
  }
  // The digest comes from apksigner's own reading of the package, which makes it an independent
  // value to compare the finder with.
  out.printedMd5 = fixtures::printedSignerMd5(fixtures::readFile(dir + "/verify.txt"));
  out.bytes = fixtures::readBytes(dir + "/signed.apk");
  // The size check comes first because centralDirectoryOffset subtracts 21 from the size.
  out.cdOffset = out.bytes.size() >= 22 ? centralDirectoryOffset(out.bytes) : 0;
  // A missing digest counts as a failed signing, so that a comparison never runs against an empty
  // string.
  return out.printedMd5.empty() ? "apksigner printed no MD5 digest" : "";
}

// Each setup is signed once per test process.
const SignedPackage* signedPackage(const SigningSetup& setup, std::string& why) {
  // A std::map keeps its elements in place when others are added, so a pointer returned earlier
  // stays valid. NewestSchemeWinsWhateverThePairOrder relies on this by holding two packages at
  // once.
  static std::map<std::string, SignedPackage> packages;
  if (auto it = packages.find(setup.name); it != packages.end()) return &it->second;
  SignedPackage package;
  why = signPackage(setup, package);
  // A failure is not stored: the next test that asks for this setup runs the signing again.
  if (!why.empty()) return nullptr;
  return &(packages[setup.name] = std::move(package));
}

// Names the first tool not found, in the order of the list, or returns an empty string when all
// three are there.
std::string missingTool() {
  for (const char* tool : {"openssl", "apksigner", "zip"}) {
    if (findTool(tool).empty()) return std::string("needs ") + tool + " on PATH";
  }
  return "";
}

// A macro rather than a function because GTEST_SKIP and ASSERT_NE return from the function they
// stand in, which must be the test body. It declares `var` and `varWhy` in that body, so two uses
// in one test need different names, while `missing` lives only in its if statement.
#define SIGNED_PACKAGE_OR_SKIP(var, setup)                                                  \
  if (const std::string missing = missingTool(); !missing.empty()) GTEST_SKIP() << missing; \
  std::string var##Why;                                                                     \
  const SignedPackage* var = signedPackage(setup, var##Why);                                \
  ASSERT_NE(var, nullptr) << var##Why

// Byte positions of a real block's fields, found by walking it the way the format lays it out.
struct BlockMap {
  // Positions count from the start of the buffer handed to mapBlock, not from the start of the
  // block.
  size_t start = 0;       // leading size field
  size_t end = 0;         // the central directory offset
  size_t pairLength = 0;  // u64 length of the first pair with `schemeId`
  size_t valueStart = 0;  // that pair's value
  size_t valueEnd = 0;
  // Each is the position of the u32 length in front of the first item of its kind; the item's
  // content starts 4 bytes later.
  size_t signers = 0, signer = 0, signedData = 0, digests = 0, certificates = 0, certificate = 0;
};

// Follows the lengths without checking them, so it is meant for a block that is still whole. When
// no pair has `schemeId`, start and end are still right but the other positions mean nothing, and
// pairLength stays 0 as the sign of that.
BlockMap mapBlock(const Bytes& b, uint32_t cdOffset, uint32_t schemeId) {
  BlockMap m;
  m.end = cdOffset;
  const uint64_t size = fixtures::u64At(b, m.end - fmt::kFooterSize);
  // The size leaves out the leading size field itself, hence the extra 8. With the directory at
  // 1000 and a size of 100, the block starts at 892 and is 108 bytes long.
  m.start = m.end - 8 - static_cast<size_t>(size);
  for (size_t p = m.start + 8; p < m.end - fmt::kFooterSize;) {
    // The pair length counts the 4-byte id as well as the value. For a pair at 200 with length 54,
    // the id is at 208, the value runs from 212 to 262, and the next pair starts at 262.
    const size_t next = p + 8 + static_cast<size_t>(fixtures::u64At(b, p));
    if (fixtures::u32At(b, p + 8) == schemeId) {
      m.pairLength = p;
      m.valueStart = p + 12;
      m.valueEnd = next;
      // Stopping at the first match agrees with the reader, for which the first pair of an id
      // counts.
      break;
    }
    p = next;
  }
  // From here each nested length lies directly behind its parent's, because the wanted item comes
  // first in its parent; the certificates are the exception, as the digests come before them.
  m.signers = m.valueStart;
  m.signer = m.signers + 4;
  m.signedData = m.signer + 4;
  m.digests = m.signedData + 4;
  // Steps over the length and the content of the digests: digests at 300 with length 40 put the
  // certificates at 344.
  m.certificates = m.digests + 4 + static_cast<size_t>(fixtures::u32At(b, m.digests));
  m.certificate = m.certificates + 4;
  return m;
}

// Gives the value without pair length and id but with the outer length of its signers, ready to be
// put under any id in a new block. An id that is not in the block gives an empty value.
Bytes pairValue(const SignedPackage& p, uint32_t schemeId) {
  const BlockMap m = mapBlock(p.bytes, p.cdOffset, schemeId);
  return Bytes(p.bytes.begin() + static_cast<std::ptrdiff_t>(m.valueStart),
               p.bytes.begin() + static_cast<std::ptrdiff_t>(m.valueEnd));
}

Bytes blockOf(const SignedPackage& p) {
  // The v2 id does not restrict this to v2 packages: start and end come from the footer and do not
  // depend on a matching pair.
  const BlockMap m = mapBlock(p.bytes, p.cdOffset, fmt::kSchemeV2Id);
  return Bytes(p.bytes.begin() + static_cast<std::ptrdiff_t>(m.start),
               p.bytes.begin() + static_cast<std::ptrdiff_t>(m.end));
}

using Pair = fixtures::SigningPair;

// The finder never reports kV1, so a certificate that still says kV1 after a call shows that `out`
// was left alone.
SignerCertificate sentinel() {
  // Static because the returned span points at this byte after the function has returned.
  static const uint8_t kSentinel = 0;
  return SignerCertificate{SignatureScheme::kV1, std::span<const uint8_t>(&kSentinel, 1)};
}

// ---- Real packages ---------------------------------------------------------------------------

class SignedByApksigner : public ::testing::TestWithParam<SigningSetup> {};

TEST_P(SignedByApksigner, CertificateDigestMatchesApksigner) {
  SIGNED_PACKAGE_OR_SKIP(package, GetParam());
  SignerCertificate cert;
  ASSERT_EQ(findSignerCertificate(package->bytes, package->cdOffset, cert), kSignerFound);
  EXPECT_EQ(cert.scheme, GetParam().expected);
  // Equal digests mean that the finder and apksigner settled on the same certificate, down to its
  // last byte.
  EXPECT_EQ(fixtures::md5Hex(cert.der), package->printedMd5);
  // For the v3-only setup there is no v2 pair to find, which does no harm here: just start and end
  // are used.
  const BlockMap m = mapBlock(package->bytes, package->cdOffset, fmt::kSchemeV2Id);
  // The result must be a view into the package's own bytes and lie within the block, not a copy
  // held elsewhere.
  EXPECT_GE(cert.der.data(), package->bytes.data() + m.start);
  EXPECT_LE(cert.der.data() + cert.der.size(), package->bytes.data() + m.end);
}

// The last argument names the tests after the setups, so a failure reads as RsaV3 instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Schemes, SignedByApksigner,
                         ::testing::Values(kRsaV2, kRsaV3, kRsaV2AndV3, kEcV2),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SigningBlock, UnsignedArchiveGivesMinusOne) {
  const std::string zip = findTool("zip");
  if (zip.empty()) GTEST_SKIP() << "needs zip";
  const std::string dir = scratch().path() + "/unsigned";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/classes.dex") << "dex placeholder";
  ASSERT_TRUE(run(dir, zip + " -q -0 -X plain.zip classes.dex"));
  // The stored entry puts more than 24 bytes in front of the directory (30 of header, 11 of name,
  // 15 of data), so the answer comes from comparing the magic and not from the check for a too
  // small offset.
  const Bytes bytes = fixtures::readBytes(dir + "/plain.zip");
  SignerCertificate cert = sentinel();
  EXPECT_EQ(findSignerCertificate(bytes, centralDirectoryOffset(bytes), cert), kSignerAbsent);
  EXPECT_EQ(cert.scheme, SignatureScheme::kV1);
}

// ---- Damaged real blocks ---------------------------------------------------------------------

struct Damage {
  const char* name;
  // Changes a copy of the package, or the offset passed beside it. The map holds positions of the
  // undamaged package, so they stay right whatever is overwritten.
  std::function<void(Bytes&, uint32_t&, const BlockMap&)> apply;
  int expected;
};

TEST(SigningBlock, DamagedFieldsGiveExactCodes) {
  SIGNED_PACKAGE_OR_SKIP(package, kRsaV2);
  constexpr uint64_t k4GiB = uint64_t{1} << 32;
  const auto setU32 = [](size_t BlockMap::*field, uint64_t v) {
    // Captures by value, because the returned function runs after setU32 and its arguments are
    // gone.
    return [=](Bytes& b, uint32_t&, const BlockMap& m) { fixtures::putU32At(b, m.*field, v); };
  };
  // The u32 length at `field` made to end one byte past the item whose length is at `parent`.
  const auto onePastParent = [](size_t BlockMap::*field, size_t BlockMap::*parent) {
    return [=](Bytes& b, uint32_t&, const BlockMap& m) {
      // With a parent length at 100 that says 50, the parent ends at 154. A field at 104 has its
      // content from 108, so 46 bytes would just fit and the next line writes 47.
      const size_t parentEnd = m.*parent + 4 + static_cast<size_t>(fixtures::u32At(b, m.*parent));
      fixtures::putU32At(b, m.*field, parentEnd - (m.*field + 4) + 1);
    };
  };
  // Position of the trailing size field, the first part of the footer.
  const auto footer = [](const BlockMap& m) { return m.end - fmt::kFooterSize; };
  // The limits are tested one step beyond what is allowed. In SizeReachesBeforeArchive a size of
  // end - 8 would start the block at byte 0 of the archive, so end - 7 is the smallest that does
  // not fit; likewise a directory offset of 23 is one short of a footer.
  const std::vector<Damage> cases = {
      {"FooterSizeDisagrees",
       [&](Bytes& b, uint32_t&, const BlockMap& m) {
         // The reader finds the start by counting back from the footer, so a size raised by 8
         // makes it look for the leading size field 8 bytes too early.
         fixtures::putU64At(b, footer(m), fixtures::u64At(b, footer(m)) + 8);
       },
       kSigningBlockMalformed},
      {"HeaderSizeDisagrees",
       [](Bytes& b, uint32_t&, const BlockMap& m) {
         // Here the start is found correctly, and the case rests on the comparison of the two size
         // fields.
         fixtures::putU64At(b, m.start, fixtures::u64At(b, m.start) - 1);
       },
       kSigningBlockMalformed},
      {"BothSizesRaisedBy4GiB",
       [&](Bytes& b, uint32_t&, const BlockMap& m) {
         // Both fields are raised alike and still agree, so comparing them cannot catch this; the
         // bound against the directory offset must, and it has to see all 64 bits.
         const uint64_t size = fixtures::u64At(b, m.start) + k4GiB;
         fixtures::putU64At(b, m.start, size);
         fixtures::putU64At(b, footer(m), size);
       },
       kSigningBlockMalformed},
      {"SizeReachesBeforeArchive",
       [&](Bytes& b, uint32_t&, const BlockMap& m) { fixtures::putU64At(b, footer(m), m.end - 7); },
       kSigningBlockMalformed},
      {"SizeSmallerThanFooter",
       [&](Bytes& b, uint32_t&, const BlockMap& m) {
         // The size counts the footer, so 24 is the least possible value and 23 is refused before
         // any pair is read.
         fixtures::putU64At(b, footer(m), fmt::kFooterSize - 1);
       },
       kSigningBlockMalformed},
      {"MagicChanged", [&](Bytes& b, uint32_t&, const BlockMap& m) { b[m.end - 1] ^= 1; },
       kSignerAbsent},
      {"CentralDirectoryPastEnd",
       [](Bytes& b, uint32_t& cd, const BlockMap&) { cd = static_cast<uint32_t>(b.size() + 1); },
       kSignerAbsent},
      {"CentralDirectoryTooEarlyForAFooter", [](Bytes&, uint32_t& cd, const BlockMap&) { cd = 23; },
       kSignerAbsent},
      {"PairLengthPastBlock",
       [&](Bytes& b, uint32_t&, const BlockMap& m) {
         // The pair's content starts 8 bytes after its length and may reach up to the footer; one
         // byte more ends the walk. No scheme was found before it, which makes the result
         // malformed rather than found.
         fixtures::putU64At(b, m.pairLength, footer(m) - (m.pairLength + 8) + 1);
       },
       kSigningBlockMalformed},
      {"PairLengthRaisedBy4GiB",
       [](Bytes& b, uint32_t&, const BlockMap& m) {
         // The low 32 bits still hold the right length, so a reader that cut the value down would
         // accept the pair.
         fixtures::putU64At(b, m.pairLength, fixtures::u64At(b, m.pairLength) + k4GiB);
       },
       kSigningBlockMalformed},
      {"PairLengthShorterThanId",
       [](Bytes& b, uint32_t&, const BlockMap& m) { fixtures::putU64At(b, m.pairLength, 3); },
       kSigningBlockMalformed},
      {"SchemeIdUnknown",
       [](Bytes& b, uint32_t&, const BlockMap& m) {
         // The pair still fits and the walk passes it by. A sound block without a known scheme is
         // absent, not malformed.
         fixtures::putU32At(b, m.pairLength + 8, 0x12345678);
       },
       kSignerAbsent},
      {"SignersPastPair",
       [](Bytes& b, uint32_t&, const BlockMap& m) {
         // Here the pair itself fits, and the outer length inside its value is what runs one byte
         // over.
         fixtures::putU32At(b, m.signers, m.valueEnd - (m.signers + 4) + 1);
       },
       kSigningBlockMalformed},
      {"NoSigners", setU32(&BlockMap::signers, 0), kSigningBlockMalformed},
      {"SignerPastSigners", onePastParent(&BlockMap::signer, &BlockMap::signers),
       kSigningBlockMalformed},
      {"SignedDataPastSigner", onePastParent(&BlockMap::signedData, &BlockMap::signer),
       kSigningBlockMalformed},
      {"SignedDataLengthWraps", setU32(&BlockMap::signedData, 0xFFFFFFFF), kSigningBlockMalformed},
      {"DigestsPastSignedData", onePastParent(&BlockMap::digests, &BlockMap::signedData),
       kSigningBlockMalformed},
      {"CertificatesPastSignedData", onePastParent(&BlockMap::certificates, &BlockMap::signedData),
       kSigningBlockMalformed},
      {"CertificatePastCertificates",
       onePastParent(&BlockMap::certificate, &BlockMap::certificates), kSigningBlockMalformed},
      {"EmptyCertificate", setU32(&BlockMap::certificate, 0), kSigningBlockMalformed},
      {"NoCertificates", setU32(&BlockMap::certificates, 0), kSigningBlockMalformed},
  };
  const BlockMap map = mapBlock(package->bytes, package->cdOffset, fmt::kSchemeV2Id);
  // Had the pair not been found, the positions would be meaningless and the cases would overwrite
  // other bytes than their names say.
  ASSERT_NE(map.pairLength, 0u);
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.name);
    // A fresh copy for each case keeps one damage from adding to the next.
    Bytes bytes = package->bytes;
    uint32_t cdOffset = package->cdOffset;
    damage.apply(bytes, cdOffset, map);
    SignerCertificate cert = sentinel();
    EXPECT_EQ(findSignerCertificate(bytes, cdOffset, cert), damage.expected);
    // The code alone is not enough: a failing call must also leave the caller's certificate as it
    // was.
    EXPECT_EQ(cert.scheme, SignatureScheme::kV1);
  }
}

// Every prefix and every suffix of a real block, each in a buffer of exactly its size, so that a
// read outside it is caught by AddressSanitizer.
TEST(SigningBlock, EveryTruncationIsRejected) {
  SIGNED_PACKAGE_OR_SKIP(package, kRsaV2);
  const Bytes block = blockOf(*package);
  // Stops one short of the full size; the whole block is tried after the loop.
  for (size_t n = 0; n < block.size(); ++n) {
    SCOPED_TRACE(n);
    SignerCertificate cert;
    const Bytes head(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    // A prefix has lost the end of the magic, so nothing marks it as a block at any length.
    EXPECT_EQ(findSignerCertificate(head, static_cast<uint32_t>(n), cert), kSignerAbsent);
    const Bytes tail(block.end() - static_cast<std::ptrdiff_t>(n), block.end());
    // From 24 bytes on the suffix holds a whole footer with its magic, but the size there reaches
    // further back than the suffix does. For a 1000-byte block the size is 992, and a suffix of
    // 999 bytes has room for 991.
    EXPECT_EQ(findSignerCertificate(tail, static_cast<uint32_t>(n), cert),
              n < fmt::kFooterSize ? kSignerAbsent : kSigningBlockMalformed);
  }
  SignerCertificate cert;
  // The control: the same bytes uncut, with the offset equal to their length, are accepted, so the
  // failures above come from the cutting.
  EXPECT_EQ(findSignerCertificate(block, static_cast<uint32_t>(block.size()), cert), kSignerFound);
}

TEST(SigningBlock, SingleByteFlipsStayInsideTheBlock) {
  SIGNED_PACKAGE_OR_SKIP(package, kRsaV2);
  Bytes block = blockOf(*package);
  const auto size = static_cast<uint32_t>(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    // The lowest bit, the highest bit and all bits change a length slightly, by a large step, or
    // completely.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      block[i] ^= mask;
      SignerCertificate cert;
      const int rc = findSignerCertificate(block, size, cert);
      // A flip inside a digest or the certificate's own bytes can still give a certificate, so no
      // particular code is demanded, just one of the three and a view between the leading size
      // field and the footer.
      if (rc == kSignerFound) {
        ASSERT_GE(cert.der.data(), block.data() + fmt::kBlockSizeFieldSize) << i;
        ASSERT_LE(cert.der.data() + cert.der.size(), block.data() + size - fmt::kFooterSize) << i;
      } else {
        ASSERT_TRUE(rc == kSignerAbsent || rc == kSigningBlockMalformed) << i << " gave " << rc;
      }
      // A second XOR with the same mask restores the byte, so each round starts from the undamaged
      // block.
      block[i] ^= mask;
    }
  }
}

// ---- Choosing the scheme ---------------------------------------------------------------------

TEST(SigningBlock, NewestSchemeWinsWhateverThePairOrder) {
  SIGNED_PACKAGE_OR_SKIP(rsa, kRsaV2);
  SIGNED_PACKAGE_OR_SKIP(ec, kEcV2);
  const Bytes a = pairValue(*rsa, fmt::kSchemeV2Id), b = pairValue(*ec, fmt::kSchemeV2Id);
  const std::string md5A = rsa->printedMd5, md5B = ec->printedMd5;
  // A v3 or v3.1 signer carries its SDK range after its signed data, which a v2 signer does not:
  // the v3 and v3.1 pairs hold a v3-shaped value of the same certificate (range 24 and up).
  const Bytes v2OfB = fixtures::signingBlock({{fmt::kSchemeV2Id, b}});
  SignerCertificate ofB;
  // Reads the EC certificate's bytes back out of a v2 block, as the package itself offers no ready
  // v3-shaped value.
  ASSERT_EQ(findSignerCertificate(v2OfB, static_cast<uint32_t>(v2OfB.size()), ofB), kSignerFound);
  const Bytes b31 = fixtures::schemeValue({Bytes(ofB.der.begin(), ofB.der.end())}, true);
  constexpr uint32_t kPadding = 0x42726577;
  const Bytes zeros(16, 0);
  struct Case {
    const char* name;
    std::vector<Pair> pairs;
    int expected;
    SignatureScheme scheme;
    std::string md5;
  };
  // V31AfterV2AndV3 can put a v2-shaped value under the v3 id because v3.1 is chosen before the v3
  // value is looked at. In the damaged case two bytes cannot hold the u32 length a scheme value
  // opens with, so the call fails even though the v2 pair is good.
  const std::vector<Case> cases = {
      {"V2ThenV3", {{fmt::kSchemeV2Id, a}, {fmt::kSchemeV3Id, b31}}, 0, SignatureScheme::kV3, md5B},
      {"V3ThenV2", {{fmt::kSchemeV3Id, b31}, {fmt::kSchemeV2Id, a}}, 0, SignatureScheme::kV3, md5B},
      {"V31AfterV2AndV3",
       {{fmt::kSchemeV2Id, a}, {fmt::kSchemeV3Id, a}, {fmt::kSchemeV31Id, b31}},
       0,
       SignatureScheme::kV31,
       md5B},
      {"V31First",
       {{fmt::kSchemeV31Id, b31}, {fmt::kSchemeV2Id, a}},
       0,
       SignatureScheme::kV31,
       md5B},
      {"PaddingThenV2", {{kPadding, zeros}, {fmt::kSchemeV2Id, a}}, 0, SignatureScheme::kV2, md5A},
      {"FirstOfTwoV2Pairs",
       {{fmt::kSchemeV2Id, a}, {fmt::kSchemeV2Id, b}},
       0,
       SignatureScheme::kV2,
       md5A},
      {"OnlyPadding", {{kPadding, zeros}}, kSignerAbsent, SignatureScheme::kNone, ""},
      {"NoPairs", {}, kSignerAbsent, SignatureScheme::kNone, ""},
      // A damaged newer scheme is not passed over for an older one.
      {"DamagedV31BesideGoodV2",
       {{fmt::kSchemeV2Id, a}, {fmt::kSchemeV31Id, Bytes{1, 0}}},
       kSigningBlockMalformed,
       SignatureScheme::kNone,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = fixtures::signingBlock(c.pairs);
    SignerCertificate cert;
    ASSERT_EQ(findSignerCertificate(block, static_cast<uint32_t>(block.size()), cert), c.expected);
    // A failed call gives no certificate to compare.
    if (c.expected != kSignerFound) continue;
    EXPECT_EQ(cert.scheme, c.scheme);
    EXPECT_EQ(fixtures::md5Hex(cert.der), c.md5);
  }
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// ---- Every signer and lineage ----------------------------------------------------------------

Bytes u32Le(uint64_t v) {
  Bytes b;
  // Takes 64 bits so that sizes can be passed directly, and keeps the low 32.
  fixtures::appendU32(b, static_cast<uint32_t>(v));
  return b;
}

// Wraps an item the way nested items of a block are stored. An empty item becomes four zero bytes,
// which reads as an empty sequence and not as a missing one.
Bytes prefixed(const Bytes& item) {
  Bytes b = u32Le(item.size());
  b.insert(b.end(), item.begin(), item.end());
  return b;
}

// Adds no length of its own; where the format wants one around the result, the caller applies
// prefixed.
Bytes joined(const std::vector<Bytes>& parts) {
  Bytes b;
  for (const Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
  return b;
}

// A proof-of-rotation attribute value: version 1, then one node per certificate, oldest first.
Bytes lineageValue(const std::vector<Bytes>& certificates) {
  std::vector<Bytes> parts = {u32Le(1)};
  for (const Bytes& certificate : certificates) {
    // The algorithm id stands inside the signed data and again outside it, as readNode expects.
    // The signature is empty, so these lineages can be read but do not verify.
    const Bytes signedData = joined({prefixed(certificate), u32Le(0x0103)});
    parts.push_back(
        prefixed(joined({prefixed(signedData), u32Le(0), u32Le(0x0103), prefixed({})})));
  }
  return joined(parts);
}

// A v3 / v3.1 signer: signed data with digests, certificates, SDK bounds and attributes; then
// SDK bounds, signatures and public key.
Bytes v3Signer(const Bytes& certificate, const Bytes& lineage) {
  Bytes attributes;
  // Without a lineage the attributes stay an empty sequence, which still needs its length in
  // front, because addAttributes reads one.
  if (!lineage.empty()) {
    attributes = prefixed(joined({u32Le(fmt::kProofOfRotationId), lineage}));
  }
  // The SDK bounds appear here and again behind the signed data, with equal values. The outer pair
  // decides whether the signer serves the target.
  const Bytes signedData = joined({prefixed({}), prefixed(prefixed(certificate)), u32Le(28),
                                   u32Le(0x7fffffff), prefixed(attributes)});
  // The signatures and the public key are empty but present. signerVerifies stops at the empty
  // list of signatures, so such a signer is listed as unverified.
  return prefixed(
      joined({prefixed(signedData), u32Le(28), u32Le(0x7fffffff), prefixed({}), prefixed({})}));
}

Bytes v2Signer(const Bytes& certificate) {
  // A v2 signer has no SDK bounds, neither in its signed data nor after it, so it is considered
  // for every target.
  const Bytes signedData = joined({prefixed({}), prefixed(prefixed(certificate)), prefixed({})});
  return prefixed(joined({prefixed(signedData), prefixed({}), prefixed({})}));
}

// Each signer already carries its own length; this adds the one around the whole sequence.
Bytes schemeValue(const std::vector<Bytes>& signers) { return prefixed(joined(signers)); }

// Forty equal bytes are not DER, which is enough here because a signer without signatures is
// refused before its certificate is decoded. The tags must differ, as equal bytes would be merged
// into one identity.
Bytes fakeCertificate(char tag) { return Bytes(40, static_cast<uint8_t>(tag)); }

TEST(SigningBlock, EverySignerAndEveryPastSignerIsAnIdentity) {
  const Bytes oldKey = fakeCertificate('o'), newKey = fakeCertificate('n');
  const Bytes v3Key = fakeCertificate('3'), v2a = fakeCertificate('a'), v2b = fakeCertificate('b');
  using Id = std::pair<SignatureScheme, bool>;
  // The expected order is v3.1, v3, v2, with a signer ahead of its past signers. A lineage ends in
  // the signer itself, which is already listed and so is not repeated as a past one. The damaged
  // lineage has a version and then two bytes, too few for a node's length; the damaged v2 signer
  // has empty signed data. Both set someUnreadable without losing what was read before.
  const struct {
    const char* name;
    std::vector<Pair> pairs;
    SignatureScheme scheme;
    Bytes signer;
    std::vector<std::pair<Bytes, Id>> identities;
    bool someUnreadable;
  } cases[] = {
      {"v3.1 rotated beside v3 and two v2 signers",
       {{fmt::kSchemeV2Id, schemeValue({v2Signer(v2a), v2Signer(v2b)})},
        {fmt::kSchemeV3Id, schemeValue({v3Signer(v3Key, {})})},
        {fmt::kSchemeV31Id, schemeValue({v3Signer(newKey, lineageValue({oldKey, newKey}))})}},
       SignatureScheme::kV31,
       newKey,
       {{newKey, {SignatureScheme::kV31, false}},
        {oldKey, {SignatureScheme::kV31, true}},
        {v3Key, {SignatureScheme::kV3, false}},
        {v2a, {SignatureScheme::kV2, false}},
        {v2b, {SignatureScheme::kV2, false}}},
       false},
      {"v3 lineage of three",
       {{fmt::kSchemeV3Id, schemeValue({v3Signer(newKey, lineageValue({v2a, oldKey, newKey}))})}},
       SignatureScheme::kV3,
       newKey,
       {{newKey, {SignatureScheme::kV3, false}},
        {v2a, {SignatureScheme::kV3, true}},
        {oldKey, {SignatureScheme::kV3, true}}},
       false},
      {"damaged lineage keeps the signer",
       {{fmt::kSchemeV3Id, schemeValue({v3Signer(newKey, Bytes{1, 0, 0, 0, 9, 9})})}},
       SignatureScheme::kV3,
       newKey,
       {{newKey, {SignatureScheme::kV3, false}}},
       true},
      {"damaged second v2 signer",
       {{fmt::kSchemeV2Id, schemeValue({v2Signer(v2a), prefixed(Bytes{0, 0, 0, 0})})}},
       SignatureScheme::kV2,
       v2a,
       {{v2a, {SignatureScheme::kV2, false}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = fixtures::signingBlock(c.pairs);
    SigningBlockSigners found;
    ASSERT_EQ(findSigningBlockSigners(block, static_cast<uint32_t>(block.size()), found),
              kSignerFound);
    // These signers sign nothing: they are listed, unverified, and none is taken; the reading
    // alone still finds where the certificate lies.
    EXPECT_EQ(found.signer.scheme, SignatureScheme::kNone);
    std::vector<std::pair<Bytes, Id>> identities;
    for (const BlockIdentity& id : found.identities) {
      identities.push_back({Bytes(id.der.begin(), id.der.end()), {id.scheme, id.pastSigner}});
      EXPECT_FALSE(id.verified);
    }
    EXPECT_EQ(identities, c.identities);
    EXPECT_EQ(found.someUnreadable, c.someUnreadable);
    SignerCertificate alone;
    // The same block gives a certificate here, since findSignerCertificate checks no signature.
    ASSERT_EQ(findSignerCertificate(block, static_cast<uint32_t>(block.size()), alone),
              kSignerFound);
    EXPECT_EQ(alone.scheme, c.scheme);
    EXPECT_EQ(Bytes(alone.der.begin(), alone.der.end()), c.signer);
  }
}

TEST(SigningBlock, SignersOfAnUnsoundBlockAreNotListed) {
  const Bytes block = fixtures::signingBlock({{fmt::kSchemeV31Id, Bytes{1, 0}}});
  SigningBlockSigners found;
  // Set to a value other than its default, so that the check after the call shows whether the
  // failing call wrote to `found`.
  found.someUnreadable = true;
  EXPECT_EQ(findSigningBlockSigners(block, static_cast<uint32_t>(block.size()), found),
            kSigningBlockMalformed);
  EXPECT_TRUE(found.someUnreadable);
  EXPECT_TRUE(found.identities.empty());
}

// Signers signed with real keys: only a signer whose signature verifies with its own first
// certificate's key is taken or verified, and a past signer only when every link of its lineage
// is signed by the node before it.
TEST(SigningBlock, OnlyVerifiedSignersAreTaken) {
  using fixtures::SchemeSigner;
  using fixtures::TestCertificate;
  // RSA and EC keys are both used, so signatures of both kinds pass through verification.
  const TestCertificate oldKey = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "old");
  const TestCertificate newKey = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "new");
  const TestCertificate other = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "other");
  const auto plain = [](const TestCertificate& c) {
    SchemeSigner s;
    s.certificates = {c};
    return s;
  };
  SchemeSigner broken = plain(newKey);
  broken.brokenSignature = true;
  SchemeSigner foreignKey = plain(oldKey);  // signed and carried by another key
  // Holds a pointer, so `other` must live as long as the signer is used. The signature fits the
  // key that is carried, which leaves the comparison with the first certificate's key to refuse
  // it.
  foreignKey.signingKey = &other;
  SchemeSigner rotated = plain(newKey);
  rotated.lineage = fixtures::lineageValue({oldKey, newKey});
  SchemeSigner forged = plain(newKey);  // the link to the new key not signed by the old one
  forged.lineage = fixtures::lineageValue({oldKey, newKey}, 1, &other);
  // The lineage's last certificate is not the signer's, so its past signers are unverified
  // although the signer itself verifies.
  SchemeSigner notEndingInSigner = plain(newKey);
  notEndingInSigner.lineage = fixtures::lineageValue({oldKey, other});
  // The reverse case: the lineage is whole, but a past signer is not verified when the signer it
  // leads to is not.
  SchemeSigner rotatedBroken = rotated;
  rotatedBroken.brokenSignature = true;
  const auto v2 = [](const std::vector<SchemeSigner>& s) {
    // The flag selects the shape of the signers: false for v2, true for v3 with SDK bounds.
    return Pair{fmt::kSchemeV2Id, fixtures::signedSchemeValue(s, false)};
  };
  const auto v3 = [](const std::vector<SchemeSigner>& s) {
    return Pair{fmt::kSchemeV3Id, fixtures::signedSchemeValue(s, true)};
  };
  struct Listed {
    Bytes der;
    SignatureScheme scheme;
    bool past, verified;
    // Compares all four members, so the list must match in bytes, scheme, role and verification at
    // once.
    bool operator==(const Listed&) const = default;
  };
  const SignatureScheme kV2 = SignatureScheme::kV2, kV3 = SignatureScheme::kV3;
  // The signer taken is moved to the front and the others keep their order. With a broken v3
  // signer beside a good v2 one, the v3 certificate is listed first because v3 is read first, and
  // then the v2 one is moved ahead of it.
  const struct {
    const char* name;
    std::vector<Pair> pairs;
    SignatureScheme scheme;  // of the signer taken; kNone: none
    Bytes signer;
    std::vector<Listed> listed;
  } cases[] = {
      {"v2 that verifies",
       {v2({plain(oldKey)})},
       kV2,
       oldKey.der,
       {{oldKey.der, kV2, false, true}}},
      {"EC v3", {v3({plain(newKey)})}, kV3, newKey.der, {{newKey.der, kV3, false, true}}},
      {"a broken signature",
       {v2({broken})},
       SignatureScheme::kNone,
       {},
       {{newKey.der, kV2, false, false}}},
      {"a broken v3 signer leaves the v2 one",
       {v2({plain(oldKey)}), v3({broken})},
       kV2,
       oldKey.der,
       {{oldKey.der, kV2, false, true}, {newKey.der, kV3, false, false}}},
      {"a key that is not the first certificate's",
       {v2({foreignKey})},
       SignatureScheme::kNone,
       {},
       {{oldKey.der, kV2, false, false}}},
      {"the second v2 signer verified, the first not",
       {v2({broken, plain(oldKey)})},
       kV2,
       oldKey.der,
       {{oldKey.der, kV2, false, true}, {newKey.der, kV2, false, false}}},
      {"a lineage signed link by link",
       {v3({rotated})},
       kV3,
       newKey.der,
       {{newKey.der, kV3, false, true}, {oldKey.der, kV3, true, true}}},
      {"a link not signed by the previous node",
       {v3({forged})},
       kV3,
       newKey.der,
       {{newKey.der, kV3, false, true}, {oldKey.der, kV3, true, false}}},
      {"a lineage that does not end in the signer",
       {v3({notEndingInSigner})},
       kV3,
       newKey.der,
       {{newKey.der, kV3, false, true},
        {oldKey.der, kV3, true, false},
        {other.der, kV3, true, false}}},
      {"a lineage of a signer that does not verify",
       {v3({rotatedBroken})},
       SignatureScheme::kNone,
       {},
       {{newKey.der, kV3, false, false}, {oldKey.der, kV3, true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = fixtures::signingBlock(c.pairs);
    SigningBlockSigners found;
    ASSERT_EQ(findSigningBlockSigners(block, static_cast<uint32_t>(block.size()), found),
              kSignerFound);
    EXPECT_EQ(found.signer.scheme, c.scheme);
    EXPECT_EQ(Bytes(found.signer.der.begin(), found.signer.der.end()), c.signer);
    std::vector<Listed> listed;
    for (const BlockIdentity& id : found.identities) {
      listed.push_back(
          {Bytes(id.der.begin(), id.der.end()), id.scheme, id.pastSigner, id.verified});
    }
    EXPECT_TRUE(listed == c.listed);
    // Failing to verify is not the same as being unreadable: all these signers and lineages can be
    // read.
    EXPECT_FALSE(found.someUnreadable);
  }
}

// The block read as the platform reads it: a pair that does not fit drops itself and what
// follows, not a scheme before it; a v3.1 signer that does not serve the target SDK is passed over
// before its signed data is read, and v3 (else v2) is taken when none serves it.
TEST(SigningBlock, PairsAndV31SignersAreSkippedAsThePlatformSkipsThem) {
  using fixtures::SchemeSigner;
  const fixtures::TestCertificate v2Key = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "v2");
  const fixtures::TestCertificate v3Key = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "v3");
  const fixtures::TestCertificate v31Key = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "31");
  const auto plain = [](const fixtures::TestCertificate& c, uint32_t minSdk, uint32_t maxSdk) {
    SchemeSigner s;
    s.certificates = {c};
    s.minSdk = minSdk;
    s.maxSdk = maxSdk;
    return s;
  };
  // The bounds 0 and 0 have no effect here, since a v2 signer carries none.
  const Bytes v2 = fixtures::signedSchemeValue({plain(v2Key, 0, 0)}, false);
  const Bytes v3 = fixtures::signedSchemeValue({plain(v3Key, 24, 0x7fffffff)}, true);
  const Bytes v31For33 = fixtures::signedSchemeValue({plain(v31Key, 33, 33)}, true);
  // A signer for an SDK no device has, whose signed data is empty.
  const Bytes futureOnly = prefixed(prefixed(
      joined({prefixed({}), u32Le(10000), u32Le(0x7fffffff), prefixed({}), prefixed({})})));
  // The block with the length of its last pair set past the block's end.
  const auto lastPairOverruns = [](std::vector<Pair> pairs) {
    Bytes block = fixtures::signingBlock(pairs);
    size_t at = fmt::kBlockSizeFieldSize;
    // A pair takes 8 bytes of length, 4 of id and its value, so the loop skips all pairs but the
    // last and stops at that one's length. With one 1000-byte value in front, `at` becomes 8 +
    // 1012 = 1020.
    for (size_t i = 0; i + 1 < pairs.size(); ++i) at += 12 + pairs[i].value.size();
    // The size of the whole block is always more than what is left behind this field, so the pair
    // cannot fit.
    fixtures::putU64At(block, at, block.size());
    return block;
  };
  const struct {
    const char* name;
    Bytes block;
    uint32_t targetSdk;
    int expected;
    SignatureScheme scheme;
    // Null where the call is expected to fail; the loop leaves such a case before it would use the
    // pointer.
    fixtures::TestCertificate const* signer;
    bool someUnreadable;
  } cases[] = {
      {"a last pair past the block drops only itself",
       lastPairOverruns({{fmt::kSchemeV2Id, v2}, {0x42726577, Bytes(16, 0)}}), kNewestKnownSdk,
       kSignerFound, SignatureScheme::kV2, &v2Key, true},
      {"a v3 pair past the block leaves the v2 before it",
       lastPairOverruns({{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3}}), kNewestKnownSdk,
       kSignerFound, SignatureScheme::kV2, &v2Key, true},
      {"a pair past the block before any scheme", lastPairOverruns({{fmt::kSchemeV2Id, v2}}),
       kNewestKnownSdk, kSigningBlockMalformed, SignatureScheme::kNone, nullptr, false},
      {"a v3.1 signer only for a future SDK",
       fixtures::signingBlock({{fmt::kSchemeV3Id, v3}, {fmt::kSchemeV31Id, futureOnly}}),
       kNewestKnownSdk, kSignerFound, SignatureScheme::kV3, &v3Key, false},
      {"a v3.1 signer for SDK 33 on SDK 33",
       fixtures::signingBlock({{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV31Id, v31For33}}), 33,
       kSignerFound, SignatureScheme::kV31, &v31Key, false},
      {"a v3.1 signer for SDK 33 on the newest SDK",
       fixtures::signingBlock({{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV31Id, v31For33}}),
       kNewestKnownSdk, kSignerFound, SignatureScheme::kV2, &v2Key, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<uint32_t>(c.block.size());
    SignerCertificate read;
    ASSERT_EQ(findSignerCertificate(c.block, size, read, c.targetSdk), c.expected);
    SigningBlockSigners found;
    // Both functions share the walk and the choice of scheme, so they must give the same code for
    // each of these blocks.
    ASSERT_EQ(findSigningBlockSigners(c.block, size, found, c.targetSdk), c.expected);
    if (c.expected != kSignerFound) continue;
    EXPECT_EQ(read.scheme, c.scheme);
    EXPECT_EQ(found.signer.scheme, c.scheme);
    EXPECT_EQ(Bytes(found.signer.der.begin(), found.signer.der.end()), c.signer->der);
    // True just for the blocks whose last pair overruns. The signer for a future SDK has empty
    // signed data and still does not count as unreadable, because its range is looked at first.
    EXPECT_EQ(found.someUnreadable, c.someUnreadable);
    // Signers that were passed over are not listed, so what remains was signed with real keys and
    // must verify.
    for (const BlockIdentity& id : found.identities) EXPECT_TRUE(id.verified);
  }
}

// The target SDK decides as a device of that release decides: v3 signers are passed over by
// their SDK range as v3.1 ones are (with no v3 signer for it the device refuses the package,
// v2 is not taken), and a scheme newer than the release is not looked for. Signers of such a scheme
// are still listed, never taken.
TEST(SigningBlock, TheTargetSdkChoosesSchemeAndSigner) {
  using fixtures::SchemeSigner;
  const fixtures::TestCertificate v2Key = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "v2");
  const fixtures::TestCertificate early = fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "e");
  const fixtures::TestCertificate late = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "l");
  const auto plain = [](const fixtures::TestCertificate& c, uint32_t minSdk, uint32_t maxSdk) {
    SchemeSigner s;
    s.certificates = {c};
    s.minSdk = minSdk;
    s.maxSdk = maxSdk;
    return s;
  };
  const Bytes v2 = fixtures::signedSchemeValue({plain(v2Key, 0, 0)}, false);
  // Two signers share one v3 value and split the releases between them: up to 30 the first serves,
  // from 31 the second.
  const Bytes v3Split =
      fixtures::signedSchemeValue({plain(early, 24, 30), plain(late, 31, 0x7fffffff)}, true);
  // Starts at 36, one above kNewestKnownSdk, so the default target finds no signer in it.
  const Bytes v3Future = fixtures::signedSchemeValue({plain(late, 36, 0x7fffffff)}, true);
  const Bytes v31 = fixtures::signedSchemeValue({plain(late, 24, 0x7fffffff)}, true);
  const Bytes v3 = fixtures::signedSchemeValue({plain(early, 24, 0x7fffffff)}, true);
  // The v2 key again, now as a v3 signer, to test that one certificate under two schemes gives one
  // identity.
  const Bytes v3OfV2Key = fixtures::signedSchemeValue({plain(v2Key, 24, 0x7fffffff)}, true);
  const struct {
    const char* name;
    std::vector<Pair> pairs;
    uint32_t targetSdk;
    SignatureScheme scheme;  // kNone: no block signer taken
    const fixtures::TestCertificate* signer;
    uint32_t minSdk, maxSdk;  // of the signer taken
    // Number of identities. A v3 signer whose range leaves out the target is not counted, while a
    // signer of a scheme too new for the target is: on SDK 27 the list holds the v2 signer and the
    // v3 signer for 24 to 30, so 2, and with the future v3 signer on SDK 35 just the v2 one, so 1.
    size_t listed;
  } cases[] = {
      {"the v3 signer of the newest SDK",
       {{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3Split}},
       kNewestKnownSdk,
       SignatureScheme::kV3,
       &late,
       31,
       0x7fffffff,
       2},
      {"the v3 signer of SDK 29",
       {{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3Split}},
       29,
       SignatureScheme::kV3,
       &early,
       24,
       30,
       2},
      {"no v3 signer for the target: refused, v2 not taken",
       {{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3Future}},
       kNewestKnownSdk,
       SignatureScheme::kNone,
       nullptr,
       0,
       0,
       1},
      {"the v3 signer of SDK 36 on SDK 36",
       {{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3Future}},
       36,
       SignatureScheme::kV3,
       &late,
       36,
       0x7fffffff,
       2},
      {"a device before v3 takes v2",
       {{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3Split}},
       27,
       SignatureScheme::kV2,
       &v2Key,
       0,
       0,
       2},
      {"a device before v3.1 takes v3",
       {{fmt::kSchemeV3Id, v3}, {fmt::kSchemeV31Id, v31}},
       32,
       SignatureScheme::kV3,
       &early,
       24,
       0x7fffffff,
       2},
      {"a device of v3.1 takes it",
       {{fmt::kSchemeV3Id, v3}, {fmt::kSchemeV31Id, v31}},
       33,
       SignatureScheme::kV31,
       &late,
       24,
       0x7fffffff,
       2},
      {"a device before v2 takes no block signer",
       {{fmt::kSchemeV2Id, v2}},
       23,
       SignatureScheme::kNone,
       nullptr,
       0,
       0,
       1},
      // One certificate is listed once: as the signer of the scheme taken.
      {"one key signing v2 and v3, on a device before v3",
       {{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3OfV2Key}},
       27,
       SignatureScheme::kV2,
       &v2Key,
       0,
       0,
       1},
      {"one key signing v2 and v3, on the newest",
       {{fmt::kSchemeV2Id, v2}, {fmt::kSchemeV3Id, v3OfV2Key}},
       kNewestKnownSdk,
       SignatureScheme::kV3,
       &v2Key,
       24,
       0x7fffffff,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = fixtures::signingBlock(c.pairs);
    const auto size = static_cast<uint32_t>(block.size());
    SignerCertificate read;
    SigningBlockSigners found;
    // Succeeds even where no signer can be taken, since the block itself is sound and its signers
    // are still listed.
    ASSERT_EQ(findSigningBlockSigners(block, size, found, c.targetSdk), kSignerFound);
    EXPECT_EQ(found.signer.scheme, c.scheme);
    EXPECT_EQ(found.identities.size(), c.listed);
    for (const BlockIdentity& id : found.identities) EXPECT_TRUE(id.verified);
    // Two cases take no signer. On SDK 35 the target knows v3 and finds no v3 signer, which is a
    // refusal; on SDK 23 the target does not look at the block at all, which is not.
    EXPECT_EQ(found.refusesTarget, c.targetSdk >= kFirstSdkOfV3 && c.signer == nullptr);
    if (c.signer == nullptr) {
      // The simpler function has no way to report a refusal, so both cases come back as absent.
      EXPECT_EQ(findSignerCertificate(block, size, read, c.targetSdk), kSignerAbsent);
      continue;
    }
    ASSERT_EQ(findSignerCertificate(block, size, read, c.targetSdk), kSignerFound);
    EXPECT_EQ(read.scheme, c.scheme);
    EXPECT_EQ(Bytes(read.der.begin(), read.der.end()), c.signer->der);
    EXPECT_EQ(Bytes(found.signer.der.begin(), found.signer.der.end()), c.signer->der);
    EXPECT_EQ(found.signerMinSdk, c.minSdk);
    EXPECT_EQ(found.signerMaxSdk, c.maxSdk);
    // Ends the test before the first element is read, should the list be empty.
    ASSERT_FALSE(found.identities.empty());
    // For the key that signs v2 and v3, SDK 27 must show the entry as v2 with minSdk 0. It was
    // added as v3 with minSdk 24 and is rewritten when the v2 signer is taken.
    EXPECT_EQ(found.identities[0].scheme, c.scheme);
    EXPECT_EQ(found.identities[0].minSdk, c.minSdk);
  }
}

}  // namespace
}  // namespace kiln
