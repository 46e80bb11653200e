/*
 * Builds small packages in memory or in temporary directories, opens them with ApkFile and
 * compares the return codes, extracted names, certificate digests and analysis report with
 * expected values. Most tests are tables of cases run through Package, which opens the archive as
 * it is constructed; loadClassesDex then has to succeed before classNames or stringConstants
 * return anything. Many archives are read twice, with default and with strict options, because the
 * same bytes give different codes under each. The limit tests set one bound at or just beside the
 * exact size of their data, so they fail if a comparison moves by one byte or one item. Some tests
 * run external signing tools, which supply expected digests from outside the code under test.
 */
#include "apk/apk_file.h"

#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/signing_block_builder.h"
#include "tools/fixtures/signing_tools.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::bytesOf;
using fixtures::concat;
using fixtures::DexBuilder;
using fixtures::lengthPrefixed;
using fixtures::memoryFile;
using fixtures::signingBlock;
using fixtures::u32At;
using fixtures::ZipBuilder;
using fixtures::ZipItem;

// The original reading rules, which the tests of that behaviour pin down.
ApkOptions strictOptions() {
  ApkOptions options;
  options.strictFormats = true;
  return options;
}

// Default-constructed options. The report test expects strictFormats to be false with them; if
// that default changed, the paired default and strict runs would both test the same reading.
ApkOptions currentOptions() { return ApkOptions(); }

// The codes of report entries: tests compare these, the texts are for people.
using Codes = std::vector<AnalysisCode>;
// The entry names of notes, in their order.
std::vector<std::string> entriesOf(const std::vector<AnalysisNote>& notes) {
  std::vector<std::string> entries;
  for (const AnalysisNote& note : notes) entries.push_back(note.entry);
  return entries;
}
// Keeps the order of the notes, so comparing the result with a Codes list checks the order in
// which problems were recorded as well as their kinds.
Codes codesOf(const std::vector<AnalysisNote>& notes) {
  Codes codes;
  for (const AnalysisNote& note : notes) codes.push_back(note.code);
  return codes;
}
// Maps an absent note to an absent code, so a case can expect std::nullopt and be compared without
// dereferencing an empty optional.
std::optional<AnalysisCode> codeOf(const std::optional<AnalysisNote>& note) {
  if (!note) return std::nullopt;
  return note->code;
}

// Each call builds the image again, and the tests rely on equal versions giving equal bytes: one
// case records the size of a second build, plus one, for the entry that holds the first.
Bytes sampleDex(const std::string& version = "035") {
  return DexBuilder()
      .version(version)
      .addString("secret-token")
      .addString("http://evil.example/c2")
      .addClass("Lcom/evil/Payload;")
      .addClass("Lcom/evil/Payload$1;")
      .addClass("La;")
      .build();
}

// Sets the zip method to match the data, 8 for deflated and 0 for stored. Tests that need a lying
// header change method, crc or uncompressedSize on the returned item afterwards, which leaves the
// data as they were.
ZipItem item(std::string name, Bytes data, bool deflate) {
  ZipItem it;
  it.name = std::move(name);
  it.data = std::move(data);
  it.deflate = deflate;
  it.method = deflate ? 8 : 0;
  return it;
}

using Strings = std::vector<std::string>;

// Opens an archive from memory with strict options unless others are given. The constructor
// asserts nothing, so a test can also use it for archives that must be refused.
struct Package {
  explicit Package(const Bytes& bytes, const ApkOptions& options = strictOptions())
      : apk(options), opened(apk.openFd(memoryFile(bytes))) {}
  // Must stay declared before opened: members are initialised in declaration order, and the
  // initialiser of opened calls openFd on this object.
  ApkFile apk;
  int opened;
};

// Two different failures share one code: a path that does not exist, given to open, and bytes
// without any zip structure, given to openFd.
TEST(ApkFileTest, OpenFailureGivesMinusTwo) {
  ApkFile missing(currentOptions());
  EXPECT_EQ(missing.open("/nonexistent/amscan.apk"), kApkFailed);
  Package notZip(bytesOf("not a zip archive at all"));
  EXPECT_EQ(notZip.opened, kApkFailed);
}

TEST(ApkFileTest, LoadClassesDexCodes) {
  ApkOptions tiny = strictOptions();
  // A DEX header alone takes 112 bytes, so any DEX image is above this limit.
  tiny.maxEntryBytes = 100;
  ZipItem wrongSize = item("classes.dex", sampleDex(), true);
  // The deflated data are intact and only the recorded size is one too large. The package
  // therefore still opens, and the mismatch can show only when the entry is extracted.
  wrongSize.uncompressedSize = static_cast<uint32_t>(sampleDex().size() + 1);
  ZipItem negativeSize = item("classes.dex", sampleDex(), true);
  // The smallest value with the top bit set, which is -2147483648 when read as a signed 32-bit
  // number. It is expected to fail as a bad entry, kApkFailed, and not as one above the size
  // limit, kNoMemory.
  negativeSize.uncompressedSize = 0x80000000u;
  Bytes sizeOff = sampleDex();
  // Offset 32 in a DEX header is file_size, which follows 8 bytes of magic, 4 of checksum and 20
  // of signature. The image now claims one byte less than the entry holds.
  fixtures::putU32At(sizeOff, 32, static_cast<uint32_t>(sizeOff.size() - 1));
  const struct {
    const char* name;
    Bytes archive;
    ApkOptions options;
    // An entry of zero bytes gives kNoMemory, the same code as one above maxEntryBytes. An image
    // under lib/ counts as absent, because only the exact name classes.dex at the root is looked
    // for.
    int result;
  } cases[] = {
      {"stored", ZipBuilder().add(item("classes.dex", sampleDex(), false)).build(), strictOptions(),
       kApkOk},
      {"deflated", ZipBuilder().add(item("classes.dex", sampleDex(), true)).build(),
       strictOptions(), kApkOk},
      {"dey wrapper",
       ZipBuilder().add(item("classes.dex", fixtures::wrapInDey(sampleDex()), true)).build(),
       strictOptions(), kApkOk},
      {"absent", ZipBuilder().addStored("a.txt", "x").build(), strictOptions(), kItemAbsent},
      {"only in a folder", ZipBuilder().add(item("lib/classes.dex", sampleDex(), false)).build(),
       strictOptions(), kItemAbsent},
      {"inflates to a different length", ZipBuilder().add(wrongSize).build(), strictOptions(),
       kApkFailed},
      {"negative recorded size", ZipBuilder().add(negativeSize).build(), strictOptions(),
       kApkFailed},
      {"empty entry",
       ZipBuilder().add(item("classes.dex", {}, false)).addStored("z", "pad").build(),
       strictOptions(), kNoMemory},
      {"above the entry limit", ZipBuilder().add(item("classes.dex", sampleDex(), true)).build(),
       tiny, kNoMemory},
      {"file_size one byte off", ZipBuilder().add(item("classes.dex", sizeOff, false)).build(),
       strictOptions(), kDexInvalid},
      {"version 036", ZipBuilder().add(item("classes.dex", sampleDex("036"), false)).build(),
       strictOptions(), kDexInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package p(c.archive, c.options);
    ASSERT_EQ(p.opened, kApkOk);
    EXPECT_EQ(p.apk.loadClassesDex(), c.result);
    std::vector<std::string> names{"left"};
    // After a failed load both readers must refuse as well, so that a caller who ignored the
    // load's code still gets no names from a rejected image.
    EXPECT_EQ(p.apk.classNames(names), c.result == kApkOk ? kApkOk : kApkFailed);
    EXPECT_EQ(p.apk.stringConstants(names), c.result == kApkOk ? kApkOk : kApkFailed);
  }
}

TEST(ApkFileTest, ClassNamesAreDottedAndStringsAsStored) {
  // The descriptors cover the edges of the conversion. A leading L and a final semicolon are
  // removed only as a pair: "L;" becomes an empty name and "Lnoend" stays whole. Slashes become
  // dots even without the pair, so "com/plain" gives "com.plain".
  Package p(ZipBuilder()
                .add(item("classes.dex",
                          DexBuilder()
                              .addString("caf\xc3\xa9")
                              .addClass("Lcom/evil/Payload$1;")
                              .addClass("L;")
                              .addClass("Lnoend")
                              .addClass("com/plain")
                              .build(),
                          true))
                .build());
  std::vector<std::string> names;
  EXPECT_EQ(p.apk.classNames(names), kApkFailed);  // before loading
  ASSERT_EQ(p.apk.loadClassesDex(), kApkOk);
  // A value left from before must be gone after the call: classNames replaces the content of the
  // vector and does not append to it.
  names = {"stale"};
  ASSERT_EQ(p.apk.classNames(names), kApkOk);
  // The names come in the order the classes were added, with the nested class keeping its dollar
  // sign.
  EXPECT_EQ(names, (std::vector<std::string>{"com.evil.Payload$1", "", "Lnoend", "com.plain"}));
  std::vector<std::string> strings;
  ASSERT_EQ(p.apk.stringConstants(strings), kApkOk);
  // A DEX string table is sorted, and the strings are expected in that same order.
  EXPECT_TRUE(std::is_sorted(strings.begin(), strings.end()));
  EXPECT_NE(std::find(strings.begin(), strings.end(), "caf\xc3\xa9"), strings.end());
  EXPECT_EQ(strings.size(), 6u);  // four descriptors, the super class and the text
  EXPECT_TRUE(p.apk.containsStringConstant("caf\xc3\xa9"));
  EXPECT_TRUE(p.apk.containsStringConstant("Ljava/lang/Object;"));
  // The whole string has to match. "caf" is only the start of a stored string, so it is not found.
  EXPECT_FALSE(p.apk.containsStringConstant("caf"));
}

TEST(ApkFileTest, MatchesZipEntryBySizeAndCrcText) {
  ZipItem fixed = item("res/raw/x.bin", bytesOf("payload"), false);
  fixed.crc = 0x1A2B;  // the central directory's value counts, never the data
  ZipItem zero = item("zero", bytesOf("z"), false);
  // A checksum of zero needs its own entry because its text is the single digit "0", where
  // dropping leading zeros could have left nothing.
  zero.crc = 0;
  Package p(ZipBuilder().add(fixed).add(zero).build());
  ASSERT_EQ(p.opened, kApkOk);
  const struct {
    const char* name;
    // -1 accepts any size. Otherwise the value must equal the size of the entry: "payload" has 7
    // bytes, so 7 matches and 8 does not.
    int32_t size;
    // "*" accepts any checksum. Other values are compared as text without regard to case, not as
    // numbers: 0x1A2B becomes "1a2b", so "1A2B" matches but "00001A2B" does not, and neither does
    // an empty string.
    const char* crc;
    bool match;
  } cases[] = {
      {"res/raw/x.bin", -1, "*", true},
      {"res/raw/x.bin", 7, "*", true},
      {"res/raw/x.bin", 8, "*", false},
      {"res/raw/x.bin", -1, "1a2b", true},
      {"res/raw/x.bin", 7, "1A2B", true},
      {"res/raw/x.bin", -1, "00001A2B", false},
      {"res/raw/x.bin", -1, "", false},
      {"res/raw/x.bin", -1, "1a2c", false},
      {"res/raw/X.bin", -1, "*", false},
      {"res/raw/x.bi", -1, "*", false},
      {"zero", -1, "0", true},
      {"zero", 1, "00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size) + " " + c.crc);
    EXPECT_EQ(p.apk.matchesZipEntry(c.name, c.size, c.crc), c.match);
  }
  // crcText writes lower-case hex without leading zeros. matchesZipEntry compares against text of
  // this form, which is why padded values fail in the table.
  EXPECT_EQ(crcText(0), "0");
  EXPECT_EQ(crcText(0x0000abcd), "abcd");
  EXPECT_EQ(crcText(0xdeadbeef), "deadbeef");
}

// GoogleTest makes a new fixture object for each test, so the two certificates are held in static
// members, created before the first test of the suite and deleted after the last. Tests may read
// them but must not change them, as later tests use the same objects.
class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ =
        new fixtures::TestCertificate(fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "first"));
    ec_ = new fixtures::TestCertificate(fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "second"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  static fixtures::TestCertificate* rsa_;
  static fixtures::TestCertificate* ec_;
};
fixtures::TestCertificate* CertificateTest::rsa_ = nullptr;
fixtures::TestCertificate* CertificateTest::ec_ = nullptr;

TEST_F(CertificateTest, DigestOfTheLastCertificateInTheBlock) {
  const Bytes one = fixtures::makeSignedData({*rsa_}, bytesOf("manifest"));
  // The order inside the block matters: the RSA certificate comes first and the EC one last, and
  // the case built on it expects the digest of the EC one.
  const Bytes two = fixtures::makeSignedData({*rsa_, *ec_}, bytesOf("manifest"));
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  ApkOptions tiny = strictOptions();
  // Far below the size of a PKCS#7 block with a certificate in it, so the limit is met before any
  // parsing.
  tiny.maxEntryBytes = 64;
  const std::string kept = "unchanged";
  const struct {
    const char* name;
    Bytes archive;
    ApkOptions options;
    int result;
    // What the caller's string must hold afterwards. For each failing code it is the text put
    // there before the call, because a failed lookup must leave the output untouched. The block
    // named KEY.DSA holds an RSA certificate and is still read, so the extension selects the entry
    // and says nothing about the key.
    std::string digest;
  } cases[] = {
      {"rsa block", ZipBuilder().addStored("META-INF/CERT.RSA", one).build(), strictOptions(),
       kApkOk, fixtures::md5Hex(rsa_->der)},
      {"two certificates", ZipBuilder().add(item("META-INF/CERT.RSA", two, true)).build(),
       strictOptions(), kApkOk, fixtures::md5Hex(ec_->der)},
      {"dsa block", ZipBuilder().addStored("META-INF/KEY.DSA", one).build(), strictOptions(),
       kApkOk, fixtures::md5Hex(rsa_->der)},
      {"lower-case extension", ZipBuilder().addStored("META-INF/CERT.rsa", one).build(),
       strictOptions(), kItemAbsent, kept},
      {"outside META-INF", ZipBuilder().addStored("CERT.RSA", one).build(), strictOptions(),
       kItemAbsent, kept},
      {"not PKCS#7", ZipBuilder().addStored("META-INF/CERT.RSA", "garbage").build(),
       strictOptions(), kApkFailed, kept},
      {"truncated PKCS#7",
       ZipBuilder().addStored("META-INF/CERT.RSA", Bytes(one.begin(), one.end() - 9)).build(),
       strictOptions(), kApkFailed, kept},
      {"above the entry limit", ZipBuilder().addStored("META-INF/CERT.RSA", one).build(), tiny,
       kNoMemory, kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package p(c.archive, c.options);
    ASSERT_EQ(p.opened, kApkOk);
    std::string digest = kept;
    EXPECT_EQ(p.apk.certificateMd5(digest), c.result);
    EXPECT_EQ(digest, c.digest);
  }
  // openssl sees the same certificate order and digest.
  fixtures::TempDir dir;
  ASSERT_TRUE(fixtures::writeBytes(dir.file("two.p7"), two));
  // The x509 command reads only the first certificate that reaches it on the pipe. Finding "first"
  // in the subject therefore shows that openssl also puts the RSA certificate ahead of the EC one.
  const auto printed =
      fixtures::runCommand("/usr/bin/openssl pkcs7 -inform DER -in " + dir.file("two.p7") +
                           " -print_certs | /usr/bin/openssl x509 -noout -subject");
  EXPECT_NE(printed.output.find("CN = first"), std::string::npos) << printed.output;
}

// Packages signed by Debian's apksigner (v1 scheme) with a key made by openssl: the digest is
// the one openssl prints for the certificate.
TEST(ApkSignerTest, V1SignedPackageGivesOpensslFingerprint) {
  fixtures::TempDir dir;
  const fixtures::SigningKey key = fixtures::makeSigningKey(dir.file("key"), "rsa:2048", "amscan");
  ASSERT_EQ(key.made.exitCode, 0) << key.made.output;
  ASSERT_TRUE(ZipBuilder()
                  .add(item("classes.dex", sampleDex(), true))
                  .addStored("a.txt", "x")
                  .writeFile(dir.file("u.apk")));
  // Only the v1 scheme is turned on, so the signature consists of META-INF entries, which the
  // strict reading can find.
  auto signedApk = fixtures::runCommand(
      "/usr/bin/apksigner sign --min-sdk-version 21 --v1-signing-enabled true "
      "--v2-signing-enabled false --v3-signing-enabled false --key " +
      key.pk8 + " --cert " + key.certificate + " --out " + dir.file("s.apk") + " " +
      dir.file("u.apk"));
  ASSERT_EQ(signedApk.exitCode, 0) << signedApk.output;
  auto fingerprint =
      fixtures::runCommand("/usr/bin/openssl x509 -noout -fingerprint -md5 -in " + key.certificate);
  ASSERT_EQ(fingerprint.exitCode, 0);
  std::string expected;
  // The label before the equals sign has to be cut off first, because its letters and digits, such
  // as those of "md5", would pass the hex test below.
  for (char ch : fingerprint.output.substr(fingerprint.output.find('=') + 1)) {
    // Drops the colons and the final newline, so "AB:CD" becomes "ABCD". The cast is needed
    // because isxdigit is undefined for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(ch))) expected.push_back(ch);
  }
  ApkFile apk(strictOptions());
  ASSERT_EQ(apk.open(dir.file("s.apk")), kApkOk);
  std::string digest;
  ASSERT_EQ(apk.certificateMd5(digest), kApkOk);
  EXPECT_EQ(digest, expected);
  // The signing tool wrote this archive, not ZipBuilder, so the load also shows that entries laid
  // out by another zip writer can be read.
  EXPECT_EQ(apk.loadClassesDex(), kApkOk);
}

// ---- Packages as today's tool chain builds them ------------------------------------------------

Bytes dexWithClass(const std::string& descriptor, const std::string& version = "035") {
  // The extra string repeats the descriptor, as in "in La/One;". It ties a string to the image
  // that defines the class, so a test can tell whether the string table of that particular image
  // was searched.
  return DexBuilder().version(version).addString("in " + descriptor).addClass(descriptor).build();
}

// Needs a successful loadClassesDex first. It uses EXPECT because a GoogleTest ASSERT can only
// stand in a function that returns void.
std::vector<std::string> classNamesOf(ApkFile& apk) {
  std::vector<std::string> names;
  EXPECT_EQ(apk.classNames(names), kApkOk);
  return names;
}

TEST(ApkFileTest, DexImagesReadByDefaultAndByStrictFormats) {
  ZipItem oddMethod = item("classes.dex", dexWithClass("La/Odd;"), false);
  // The data stay uncompressed and only the method number is replaced. The default reading takes
  // them as stored and finds the class, while the strict one fails with kApkFailed.
  oddMethod.method = 0x1234;
  // By default the walk goes classes.dex, classes2.dex, classes3.dex and so on, whatever the order
  // in the archive, and ends at the first missing name. A damaged image is passed over and the
  // walk goes on, and one readable image is enough for kApkOk. Without classes.dex the result is
  // kItemAbsent even if classes2.dex exists. The strict reading looks into classes.dex alone and,
  // of the versions tried here, accepts only 035.
  const struct {
    const char* name;
    Bytes archive;
    int current;
    std::vector<std::string> currentNames;
    int strict;
    std::vector<std::string> strictNames;
  } cases[] = {
      {"DEX 038",
       ZipBuilder().add(item("classes.dex", dexWithClass("La/B;", "038"), true)).build(),
       kApkOk,
       {"a.B"},
       kDexInvalid,
       {}},
      {"DEX 039",
       ZipBuilder().add(item("classes.dex", dexWithClass("La/B;", "039"), false)).build(),
       kApkOk,
       {"a.B"},
       kDexInvalid,
       {}},
      {"DEX 040",
       ZipBuilder().add(item("classes.dex", dexWithClass("La/B;", "040"), false)).build(),
       kApkOk,
       {"a.B"},
       kDexInvalid,
       {}},
      {"DEX 041",
       ZipBuilder().add(item("classes.dex", dexWithClass("La/B;", "041"), false)).build(),
       kDexInvalid,
       {},
       kDexInvalid,
       {}},
      {"DEX 036",
       ZipBuilder().add(item("classes.dex", dexWithClass("La/B;", "036"), false)).build(),
       kDexInvalid,
       {},
       kDexInvalid,
       {}},
      {"three images",
       ZipBuilder()
           .add(item("classes.dex", dexWithClass("La/One;"), true))
           .add(item("classes3.dex", dexWithClass("Lcom/evil/Third;", "039"), true))
           .add(item("classes2.dex", dexWithClass("La/Two;"), false))
           .build(),
       kApkOk,
       {"a.One", "a.Two", "com.evil.Third"},
       kApkOk,
       {"a.One"}},
      {"gap stops the walk",
       ZipBuilder()
           .add(item("classes.dex", dexWithClass("La/One;"), true))
           .add(item("classes3.dex", dexWithClass("La/Three;"), true))
           .build(),
       kApkOk,
       {"a.One"},
       kApkOk,
       {"a.One"}},
      {"damaged second image is skipped",
       ZipBuilder()
           .add(item("classes.dex", dexWithClass("La/One;"), true))
           .add(item("classes2.dex", dexWithClass("La/Two;", "036"), true))
           .add(item("classes3.dex", dexWithClass("La/Three;"), true))
           .build(),
       kApkOk,
       {"a.One", "a.Three"},
       kApkOk,
       {"a.One"}},
      {"damaged first image is skipped",
       ZipBuilder()
           .add(item("classes.dex", Bytes(200, 0x11), true))
           .add(item("classes2.dex", dexWithClass("La/Two;"), true))
           .build(),
       kApkOk,
       {"a.Two"},
       kDexInvalid,
       {}},
      {"no classes.dex",
       ZipBuilder().add(item("classes2.dex", dexWithClass("La/Two;"), true)).build(),
       kItemAbsent,
       {},
       kItemAbsent,
       {}},
      {"method 0x1234 read as stored",
       ZipBuilder().add(oddMethod).build(),
       kApkOk,
       {"a.Odd"},
       kApkFailed,
       {}},
  };
  for (const auto& c : cases) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : ""));
      Package p(c.archive, strict ? strictOptions() : currentOptions());
      ASSERT_EQ(p.opened, kApkOk);
      const int expected = strict ? c.strict : c.current;
      ASSERT_EQ(p.apk.loadClassesDex(), expected);
      // After a failed load there are no names to compare, and classNamesOf would itself report a
      // failure.
      if (expected != kApkOk) continue;
      std::vector<std::string> names = classNamesOf(p.apk);
      // The expected lists are written in sorted order, so the comparison does not depend on the
      // order in which images or classes were read.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, strict ? c.strictNames : c.currentNames);
      // Each read image's strings are found in its own table.
      for (const std::string& name : names) {
        // Turns the name back into its descriptor, a.One into La/One; to find the marker string
        // that dexWithClass stored beside that class.
        std::string descriptor = "L" + name + ";";
        std::replace(descriptor.begin(), descriptor.end(), '.', '/');
        EXPECT_TRUE(p.apk.containsStringConstant("in " + descriptor)) << descriptor;
      }
    }
  }
}

TEST(ApkFileTest, ReportNamesWhatWasReadAndWhatWasNot) {
  ZipItem oddMethod = item("classes2.dex", dexWithClass("La/Odd;", "038"), false);
  // Together with the version 041 image below, this gives one package an entry that is read in
  // spite of its method and one that is not read at all.
  oddMethod.method = 0x1234;
  const Bytes archive = ZipBuilder()
                            .add(item("classes.dex", dexWithClass("La/One;", "039"), true))
                            .add(oddMethod)
                            .add(item("classes3.dex", dexWithClass("La/B;", "041"), true))
                            .add(item("classes4.dex", dexWithClass("La/C;"), true))
                            .build();
  Package current(archive, currentOptions());
  // complete() is false until a load has run, so a report nobody filled cannot be taken for a
  // finished analysis.
  EXPECT_FALSE(current.apk.report().complete());  // nothing examined yet
  ASSERT_EQ(current.apk.loadClassesDex(), kApkOk);
  const ApkAnalysisReport& report = current.apk.report();
  // The list has an entry for each image found, read or not. The rejected classes3.dex is in it
  // and did not keep classes4.dex from being read.
  ASSERT_EQ(report.dexImages.size(), 4u);
  const struct {
    const char* name;
    const char* version;
    bool read;
    std::optional<AnalysisCode> reason;
  } images[] = {{"classes.dex", "039", true, std::nullopt},
                {"classes2.dex", "038", true, std::nullopt},
                {"classes3.dex", "041", false, AnalysisCode::kDexContainer},
                {"classes4.dex", "035", true, std::nullopt}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(images[i].name);
    EXPECT_EQ(report.dexImages[i].name, images[i].name);
    EXPECT_EQ(report.dexImages[i].version, images[i].version);
    EXPECT_EQ(report.dexImages[i].read, images[i].read);
    EXPECT_EQ(codeOf(report.dexImages[i].skipReason), images[i].reason);
  }
  ASSERT_EQ(report.readAsStored.size(), 1u);
  EXPECT_EQ(report.readAsStored[0].code, AnalysisCode::kReadAsStored);
  EXPECT_EQ(report.readAsStored[0].entry, "classes2.dex");
  // The load returned kApkOk because some images were readable, yet the analysis has gaps. A
  // caller who needs full coverage must ask complete() and not rely on the return code.
  EXPECT_FALSE(report.complete());
  EXPECT_FALSE(report.strictFormats);

  Package strict(archive, strictOptions());
  ASSERT_EQ(strict.apk.loadClassesDex(), kDexInvalid);
  EXPECT_TRUE(strict.apk.report().strictFormats);
  ASSERT_EQ(strict.apk.report().dexImages.size(), 4u);
  // The two reasons differ on purpose: classes.dex was tried and its version 039 rejected, while
  // classes2.dex was left alone because of the strict rules. Both still appear in the list.
  EXPECT_EQ(codeOf(strict.apk.report().dexImages[0].skipReason), AnalysisCode::kDexInvalid);
  EXPECT_EQ(codeOf(strict.apk.report().dexImages[1].skipReason), AnalysisCode::kStrictFormats);
  EXPECT_FALSE(strict.apk.report().complete());

  Package plain(ZipBuilder().add(item("classes.dex", dexWithClass("La/One;"), true)).build());
  ASSERT_EQ(plain.apk.loadClassesDex(), kApkOk);
  // Completeness does not depend on certificateMd5 having been called; loading the DEX is enough
  // here.
  EXPECT_TRUE(plain.apk.report().complete());
  Package noCode(ZipBuilder().addStored("res/a", "x").build());
  ASSERT_EQ(noCode.apk.loadClassesDex(), kItemAbsent);
  // A package without code has nothing left unread, so kItemAbsent goes together with a complete
  // report.
  EXPECT_TRUE(noCode.apk.report().complete());
}

// Another process may cut a package short (or rewrite it) while it is scanned. The package was
// mapped once, and that killed the process with SIGBUS; now the reads fail, the DEX image they
// were for is skipped, and the report names the reason, so the analysis is not complete.
TEST(ApkFileTest, PackageCutShortBetweenOpenAndExtractionIsAReadError) {
  fixtures::TempDir dir;
  const std::string path = dir.file("shrinking.apk");
  // Stored, the 300000-byte string makes the entry nearly the whole file, so the middle of the
  // file falls inside the entry's data and the cut is met during extraction.
  const Bytes dex = DexBuilder().addClass("Lcom/a/B;").addString(std::string(300000, 's')).build();
  const struct {
    const char* name;
    bool deflate;
    bool truncate;  // else the bytes are rewritten in place
    AnalysisCode problem;
  } cases[] = {{"stored, cut", false, true, AnalysisCode::kPackageShrank},
               {"deflated, cut", true, true, AnalysisCode::kPackageShrank},
               {"stored, rewritten", false, false, AnalysisCode::kPackageChanged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = ZipBuilder().add(item("classes.dex", dex, c.deflate)).build();
    // Must come before the open in each round, because the round before may have left the file
    // truncated or with a changed time.
    ASSERT_TRUE(fixtures::writeBytes(path, bytes));
    ApkFile apk(currentOptions());
    ASSERT_EQ(apk.open(path), kApkOk);
    // A second descriptor plays the other process: the file changes while the ApkFile has it open.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    if (c.truncate) {
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size() / 2)), 0);
    } else {
      // A later modification time, as any rewrite leaves.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
      // Only time stamps change. The access time is omitted, the modification time is set to one
      // second after the epoch, and the size and bytes stay the same. That is why the load can
      // still succeed in this case while the report names the change.
      ASSERT_EQ(futimens(fd, times), 0);
    }
    ::close(fd);
    const int loaded = apk.loadClassesDex();
    // A cut package has no image left to read, so the load fails. A changed one gives kApkOk, and
    // only the report tells the caller that the data may not belong together.
    EXPECT_EQ(loaded, c.truncate ? kApkFailed : kApkOk);
    ASSERT_TRUE(apk.report().readProblem.has_value());
    EXPECT_EQ(apk.report().readProblem->code, c.problem);
    EXPECT_FALSE(apk.report().complete());
  }
}

TEST(ApkFileTest, FifoIsRefusedAtOnce) {
  fixtures::TempDir dir;
  const std::string fifo = dir.file("fifo.apk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ApkFile apk(currentOptions());
  // No process has the other end open. A plain read-only open of a fifo waits for a writer, so if
  // open stopped avoiding that wait, this test would hang rather than fail.
  EXPECT_EQ(apk.open(fifo), kApkFailed);
  ASSERT_TRUE(apk.report().readProblem.has_value());
  EXPECT_EQ(apk.report().readProblem->code, AnalysisCode::kNotRegularFile);
  EXPECT_EQ(apk.report().readProblem->text, "not a regular file");
}

// A sysfs attribute is a regular file whose size says 4096 bytes while it reads a few: a package
// that reads shorter than it measured at open, as one cut short during the open does. Empty when
// this system has none.
std::string shorterThanItsSize() {
  for (const char* path :
       {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"}) {
    struct stat info {};
    // The first path that is a regular file of at least 4096 reported bytes is taken. Without the
    // size condition, a file that reports its true length could be chosen and would not read
    // short.
    if (::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 4096) return path;
  }
  return {};
}

// The report entry of a package that fails at open comes from the code the file reader set where
// the open or a read failed; a package that is no zip, or cannot be opened at all, has none.
TEST(ApkFileTest, ReadProblemAtOpenHasTheCodeOfItsCause) {
  fixtures::TempDir dir;
  const std::string fifo = dir.file("fifo.apk");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string package = dir.file("package.apk");
  ASSERT_TRUE(fixtures::writeBytes(
      package, ZipBuilder().add(item("classes.dex", sampleDex(), true)).build()));
  const std::string text = dir.file("text.apk");
  ASSERT_TRUE(fixtures::writeBytes(text, bytesOf("not a zip archive at all")));
  const struct {
    const char* name;
    std::string path;
    // The fifo case needs O_NONBLOCK because the test opens the descriptor itself and would
    // otherwise block here. The write-only case opens without trouble, and its first read then
    // fails with EBADF.
    int flags;  // of the descriptor openFd is given
    // The whole note is expected, code, text and entry name. The entry name is empty throughout,
    // since these problems concern the package and not one entry. Bytes that are read without
    // trouble but are no zip leave no note.
    std::optional<AnalysisNote> problem;
  } cases[] = {
      {"fifo", fifo, O_RDONLY | O_NONBLOCK,
       AnalysisNote{AnalysisCode::kNotRegularFile, "not a regular file", {}}},
      {"directory", dir.path(), O_RDONLY,
       AnalysisNote{AnalysisCode::kNotRegularFile, "not a regular file", {}}},
      {"write-only", package, O_WRONLY,
       AnalysisNote{AnalysisCode::kReadError, "read error: " + systemErrorText(EBADF), {}}},
      {"sysfs", shorterThanItsSize(), O_RDONLY,
       AnalysisNote{AnalysisCode::kPackageShrank, "the package shrank while it was read", {}}},
      {"not a zip", text, O_RDONLY, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.empty()) continue;  // no sysfs here
    ApkFile apk(currentOptions());
    EXPECT_EQ(apk.openFd(::open(c.path.c_str(), c.flags | O_CLOEXEC)), kApkFailed);
    // Compares the codes alone first; the next check covers the text and the entry name too, so a
    // failure in that one only points to the wording.
    EXPECT_EQ(codeOf(apk.report().readProblem), codeOf(c.problem));
    EXPECT_EQ(apk.report().readProblem, c.problem);
  }
  ApkFile missing(currentOptions());
  EXPECT_EQ(missing.open(dir.file("absent.apk")), kApkFailed);
  // The path could not be opened at all, so nothing was read that could have a read problem, and
  // only the return code tells of the failure.
  EXPECT_FALSE(missing.report().readProblem.has_value());
}

TEST(ApkFileTest, TotalDexLimitSkipsTheRest) {
  ApkOptions options = currentOptions();
  const Bytes one = dexWithClass("La/One;");
  // Leaves ten bytes after the first image, too few for the second, which is the same size because
  // its descriptor has the same length.
  options.maxTotalBytes = one.size() + 10;
  Package p(ZipBuilder()
                .add(item("classes.dex", one, true))
                .add(item("classes2.dex", dexWithClass("La/Two;"), true))
                .build(),
            options);
  ASSERT_EQ(p.apk.loadClassesDex(), kApkOk);
  EXPECT_EQ(classNamesOf(p.apk), std::vector<std::string>{"a.One"});
  ASSERT_EQ(p.apk.report().dexImages.size(), 2u);
  // The second image is still listed, with the limit as its reason, and the load succeeds on the
  // strength of the first.
  EXPECT_EQ(codeOf(p.apk.report().dexImages[1].skipReason), AnalysisCode::kTotalBytesLimit);
}

// A v2 scheme value with one signer holding `certificate`: signers( signer( signed data(
// digests, certificates(certificate), attributes ), signatures, public key ) ).
// A v2 value whose one signer signs its signed data, so that it verifies.
Bytes v2Value(const fixtures::TestCertificate& certificate) {
  fixtures::SchemeSigner signer;
  signer.certificates = {certificate};
  return fixtures::signedSchemeValue({signer}, false);
}

TEST_F(CertificateTest, EcBlocksAndSigningBlocksByDefaultOnly) {
  const Bytes block = fixtures::makeSignedData({*ec_}, bytesOf("sf"));
  const std::string ecDigest = fixtures::md5Hex(ec_->der);
  // Lengths are little-endian, so ff ff ff 7f claims 2147483647 bytes while only two follow. The
  // reader must compare the length with what is left of its parent before using it.
  const Bytes lengthsPastEnd = signingBlock({{0x7109871a, Bytes{0xff, 0xff, 0xff, 0x7f, 1, 2}}});
  const Bytes sizesDisagree = signingBlock({{0x7109871a, Bytes(8, 0)}}, 1 << 20);
  // A pair with another id comes first, so the lookup has to step over it by its length to reach
  // the v2 value.
  const Bytes v2Block = signingBlock({{0x42726577, Bytes(12, 0)}, {0x7109871a, v2Value(*ec_)}});
  const struct {
    const char* name;
    Bytes archive;
    int current;
    int strict;
    // Applies to the default reading when it succeeds. The strict reading ignores signing blocks
    // and the .EC extension, so it gives kItemAbsent even for the malformed blocks, which it does
    // not look at.
    SignatureScheme source;
  } cases[] = {
      {"EC block",
       ZipBuilder().addStored("META-INF/KEY.SF", "sf").addStored("META-INF/KEY.EC", block).build(),
       kApkOk, kItemAbsent, SignatureScheme::kV1},
      {"nested length past its parent",
       ZipBuilder().addStored("a", "b").beforeCentralDirectory(lengthsPastEnd).build(), kApkFailed,
       kItemAbsent, SignatureScheme::kNone},
      {"block sizes that lie",
       ZipBuilder().addStored("a", "b").beforeCentralDirectory(sizesDisagree).build(), kApkFailed,
       kItemAbsent, SignatureScheme::kNone},
      {"no signature at all", ZipBuilder().addStored("a", "b").build(), kItemAbsent, kItemAbsent,
       SignatureScheme::kNone},
      {"v2 block", ZipBuilder().addStored("a", "b").beforeCentralDirectory(v2Block).build(), kApkOk,
       kItemAbsent, SignatureScheme::kV2},
      // A block without its .SF is no v1 signature, and does not hide the v2 signer.
      {"garbage v1 block beside a v2 block",
       ZipBuilder().addStored("META-INF/CERT.RSA", "junk").beforeCentralDirectory(v2Block).build(),
       kApkOk, kApkFailed, SignatureScheme::kV2},
  };
  for (const auto& c : cases) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : ""));
      Package p(c.archive, strict ? strictOptions() : currentOptions());
      ASSERT_EQ(p.opened, kApkOk);
      std::string digest = "kept";
      const int expected = strict ? c.strict : c.current;
      EXPECT_EQ(p.apk.certificateMd5(digest), expected);
      // As with the strict lookups above, any code other than kApkOk leaves the caller's text in
      // place.
      EXPECT_EQ(digest, expected == kApkOk ? ecDigest : "kept");
      EXPECT_EQ(p.apk.report().signatureSource,
                expected == kApkOk ? c.source : SignatureScheme::kNone);
      // A problem is recorded exactly when the lookup failed on a signature it tried to read. A
      // package that is merely unsigned gives kItemAbsent and no problem.
      EXPECT_EQ(p.apk.report().signatureProblem.has_value(), expected == kApkFailed);
    }
  }
}

// The platform's order: the signing block's signer when there is one, the v1 signer only
// without; the strict reading keeps the first reader's choice.
TEST_F(CertificateTest, BlockSignerFirstAndV1OnlyWithoutOne) {
  const Bytes rsaBlock = fixtures::makeSignedData({*rsa_}, bytesOf("sf"));
  const Bytes ecBlock = fixtures::makeSignedData({*ec_}, bytesOf("sf"));
  const Bytes v2Block = signingBlock({{0x7109871a, v2Value(*ec_)}});
  const Bytes broken = signingBlock({{0x7109871a, Bytes{0xff, 0xff, 0xff, 0x7f, 1, 2}}});
  const std::string rsa = fixtures::md5Hex(rsa_->der), ec = fixtures::md5Hex(ec_->der);
  const struct {
    const char* name;
    Bytes archive;
    std::string current;  // "" : no certificate
    // True only where both kinds of signer are present and name different certificates. The digest
    // returned is then that of the block signer, and this flag is the only sign of the conflict.
    bool disagree;
    // Names that resemble signature files but are not taken as signatures, in archive order: one
    // with text after .RSA and one in a subfolder. A decoy alone gives kItemAbsent by default,
    // while the strict reading accepts it and returns its digest.
    Strings decoys;
    // Set although the lookup succeeds: when the block is malformed and a v1 signer exists, the v1
    // digest is returned and the damage is recorded beside it.
    std::optional<AnalysisCode> problem;
    // An empty text means that the strict reading is not run for the case.
    std::string strict;
  } cases[] = {
      {"v1 and a v2 block of another key",
       ZipBuilder()
           .addStored("META-INF/CERT.SF", "sf")
           .addStored("META-INF/CERT.RSA", rsaBlock)
           .beforeCentralDirectory(v2Block)
           .build(),
       ec,
       true,
       {},
       std::nullopt,
       rsa},
      {"a decoy that only contains .RSA",
       ZipBuilder().addStored("META-INF/d20.RSA.txt", rsaBlock).build(),
       "",
       false,
       {"META-INF/d20.RSA.txt"},
       std::nullopt,
       rsa},
      {"decoys beside the real pair",
       ZipBuilder()
           .addStored("META-INF/d20.RSA.txt", rsaBlock)
           .addStored("META-INF/sub/A.RSA", rsaBlock)
           .addStored("META-INF/CERT.SF", "sf")
           .addStored("META-INF/CERT.EC", ecBlock)
           .build(),
       ec,
       false,
       {"META-INF/d20.RSA.txt", "META-INF/sub/A.RSA"},
       std::nullopt,
       ""},
      {"a malformed block leaves the v1 signer, and says so",
       ZipBuilder()
           .addStored("META-INF/CERT.SF", "sf")
           .addStored("META-INF/CERT.RSA", rsaBlock)
           .beforeCentralDirectory(broken)
           .build(),
       rsa,
       false,
       {},
       AnalysisCode::kSigningBlockMalformed,
       rsa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package current(c.archive, currentOptions());
    ASSERT_EQ(current.opened, kApkOk);
    std::string digest;
    EXPECT_EQ(current.apk.certificateMd5(digest), c.current.empty() ? kItemAbsent : kApkOk);
    EXPECT_EQ(digest, c.current);
    const ApkAnalysisReport& report = current.apk.report();
    EXPECT_EQ(report.signersDisagree, c.disagree);
    EXPECT_EQ(entriesOf(report.signatureDecoys), c.decoys);
    // The round brackets matter: they build as many copies of the code as there are decoys, where
    // braces would ask for a list of the two arguments.
    EXPECT_EQ(codesOf(report.signatureDecoys),
              Codes(c.decoys.size(), AnalysisCode::kSignatureDecoy));
    EXPECT_EQ(report.signatureProblem ? std::optional(report.signatureProblem->code) : std::nullopt,
              c.problem);
    if (!c.current.empty()) {
      ASSERT_FALSE(report.signers.empty());
      // The first signer in the list is the one whose digest certificateMd5 returned. The
      // assertion before this keeps front() from being called on an empty vector.
      EXPECT_EQ(report.signers.front().md5, c.current);
    }
    if (c.strict.empty()) continue;
    Package strict(c.archive, strictOptions());
    std::string old;
    EXPECT_EQ(strict.apk.certificateMd5(old), kApkOk);
    EXPECT_EQ(old, c.strict);
    EXPECT_TRUE(strict.apk.report().signatureDecoys.empty());
  }
}

// ---- Packages signed by apksigner
// ----------------------------------------------------------------

struct SignedPackage {
  std::string path;
  std::string apksignerMd5;  // as apksigner prints it, upper-case
};

// Prepares one unsigned package and two keys for the whole suite. Each test signs its own copy
// under a different name, so the unsigned file stays as it is and can be signed repeatedly.
class ApksignerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir();
    // A binary manifest from aapt: apksigner's verifier insists on one.
    const std::string manifest = dir_->file("AndroidManifest.xml");
    ASSERT_TRUE(fixtures::writeBytes(
        manifest, bytesOf("<manifest xmlns:android=\"http://schemas.android.com/apk/res/"
                          "android\" package=\"com.example.signed\"/>\n")));
    // aapt is run only to turn the text manifest into its binary form. unzip then takes that out
    // of m.apk, and the package to be signed is put together anew with ZipBuilder.
    const auto packaged = fixtures::runCommand("/usr/bin/aapt package -f -M " + manifest + " -F " +
                                               dir_->file("m.apk"));
    ASSERT_EQ(packaged.exitCode, 0) << packaged.output;
    const auto binary =
        fixtures::runCommand("/usr/bin/unzip -p " + dir_->file("m.apk") +
                             " AndroidManifest.xml > " + dir_->file("manifest.bin"));
    ASSERT_EQ(binary.exitCode, 0) << binary.output;
    const Bytes manifestBytes = fixtures::readBytes(dir_->file("manifest.bin"));
    ASSERT_FALSE(manifestBytes.empty());
    ASSERT_TRUE(ZipBuilder()
                    .add(item("AndroidManifest.xml", manifestBytes, true))
                    .add(item("classes.dex", dexWithClass("Lcom/example/One;", "038"), true))
                    .add(item("classes2.dex", dexWithClass("Lcom/example/Two;", "039"), true))
                    .writeFile(dir_->file("unsigned.apk")));
    // The loop value names both the key type and the files: sign() later finds the key and
    // certificate as rsa.pk8 and rsa.crt, or ec.pk8 and ec.crt.
    for (const char* kind : {"rsa", "ec"}) {
      const std::string newKey =
          std::string(kind) == "rsa" ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
      const auto made = fixtures::makeSigningKey(dir_->file(kind), newKey, kind).made;
      ASSERT_EQ(made.exitCode, 0) << made.output;
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  // Signs the shared package, then has apksigner verify the result with the same lowest SDK level
  // and takes the expected digest from that output. It returns a value, so it can use only EXPECT;
  // after a failure it still returns, and callers check the digest length themselves.
  static SignedPackage sign(const std::string& name, const std::string& kind,
                            const std::string& minSdk, const std::string& schemes) {
    SignedPackage out;
    out.path = dir_->file(name);
    const auto signedRun = fixtures::runCommand(
        "/usr/bin/apksigner sign --min-sdk-version " + minSdk + " " + schemes + " --key " +
        dir_->file(kind + ".pk8") + " --cert " + dir_->file(kind + ".crt") + " --out " + out.path +
        " " + dir_->file("unsigned.apk"));
    EXPECT_EQ(signedRun.exitCode, 0) << signedRun.output;
    const auto verified = fixtures::runCommand(
        "/usr/bin/apksigner verify --print-certs --min-sdk-version " + minSdk + " " + out.path);
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    out.apksignerMd5 = fixtures::printedSignerMd5(verified.output);
    return out;
  }

  static fixtures::TempDir* dir_;
};
fixtures::TempDir* ApksignerTest::dir_ = nullptr;

TEST_F(ApksignerTest, DigestEqualsApksignerForEveryScheme) {
  const struct {
    const char* name;
    const char* kind;
    // Must fit the scheme under test. Platforms know v2 from API level 24 and v3 from 28, so with
    // a lower minimum, a package signed only with that scheme would not verify.
    const char* minSdk;
    const char* schemes;
    SignatureScheme source;
  } cases[] = {
      {"v2.apk", "rsa", "24",
       "--v1-signing-enabled false --v2-signing-enabled true --v3-signing-enabled false",
       SignatureScheme::kV2},
      {"v3.apk", "rsa", "28",
       "--v1-signing-enabled false --v2-signing-enabled false --v3-signing-enabled true",
       SignatureScheme::kV3},
      {"v1ec.apk", "ec", "21",
       "--v1-signing-enabled true --v2-signing-enabled false --v3-signing-enabled false",
       SignatureScheme::kV1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignedPackage package = sign(c.name, c.kind, c.minSdk, c.schemes);
    // An MD5 digest has 32 hex digits. This stops the case if the tool's output could not be read,
    // instead of comparing against an empty text.
    ASSERT_EQ(package.apksignerMd5.size(), 32u);
    ApkFile current(currentOptions());
    ASSERT_EQ(current.open(package.path), kApkOk);
    std::string digest;
    ASSERT_EQ(current.certificateMd5(digest), kApkOk);
    EXPECT_EQ(digest, package.apksignerMd5);
    EXPECT_EQ(current.report().signatureSource, c.source);
    ASSERT_EQ(current.loadClassesDex(), kApkOk);
    EXPECT_EQ(classNamesOf(current),
              (std::vector<std::string>{"com.example.One", "com.example.Two"}));
    EXPECT_TRUE(current.report().complete());

    // The original reading rules see none of these signatures and neither DEX version.
    ApkFile strict(strictOptions());
    ASSERT_EQ(strict.open(package.path), kApkOk);
    digest.clear();
    // The v1 case is absent as well, because its key is an EC one and the strict reading does not
    // look at .EC blocks.
    EXPECT_EQ(strict.certificateMd5(digest), kItemAbsent);
    // classes.dex of the shared package has version 038, which the strict reading rejects;
    // classes2.dex is not tried in its place.
    EXPECT_EQ(strict.loadClassesDex(), kDexInvalid);
  }
}

// Every byte of a real v2 signing block changed in turn: the certificate lookup gives a code and
// never reads outside the package.
TEST_F(ApksignerTest, DamagedSigningBlocksGiveCodes) {
  const SignedPackage package =
      sign("v2damage.apk", "rsa", "24",
           "--v1-signing-enabled false --v2-signing-enabled true --v3-signing-enabled false");
  const Bytes good = fixtures::readBytes(package.path);
  ZipReader zip;
  // A separate ZipReader is used only to learn where the central directory starts. The signing
  // block ends right before that offset.
  ASSERT_EQ(zip.openFd(memoryFile(good)), kZipOk);
  const uint32_t cd = zip.centralDirectoryOffset();
  // Also keeps cd - 2048 below from wrapping round, since the offsets are unsigned.
  ASSERT_GT(cd, 4096u);
  int found = 0, failed = 0;
  // Covers the 2048 bytes in front of the central directory with two masks each, which makes 4096
  // damaged packages.
  for (uint32_t i = cd - 2048; i < cd; ++i) {
    // The low bit changes a value by one, and the high bit changes a byte by 128, so a length
    // field is tried both slightly and grossly wrong.
    for (const uint8_t mask : {0x01, 0x80}) {
      Bytes damaged = good;
      damaged[i] ^= mask;
      Package p(damaged, currentOptions());
      // The damage lies in front of the central directory and outside the zip records the open
      // depends on, so the package must still open.
      ASSERT_EQ(p.opened, kApkOk);
      std::string digest;
      const int rc = p.apk.certificateMd5(digest);
      ASSERT_TRUE(rc == kApkOk || rc == kItemAbsent || rc == kApkFailed) << rc;
      found += rc == kApkOk;
      failed += rc == kApkFailed;
    }
  }
  // Both outcomes have to occur. Otherwise the loop could pass without reaching the block, or
  // without any change having an effect.
  EXPECT_GT(found, 0);
  EXPECT_GT(failed, 0);
}

// Truncated and bit-flipped packages go through every call and give codes, never a crash.
TEST(ApkFileTest, DamagedPackagesGiveCodes) {
  const Bytes block = fixtures::makeSignedData(
      {fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "x")}, bytesOf("m"));
  const Bytes good = ZipBuilder()
                         .add(item("classes.dex", sampleDex(), true))
                         .addStored("META-INF/A.SF", "sf")
                         .add(item("META-INF/A.RSA", block, false))
                         .build();
  std::vector<Bytes> variants;
  // Cuts at every seventh length from zero on, so the empty package is among them.
  for (size_t n = 0; n < good.size(); n += 7) variants.emplace_back(good.begin(), good.begin() + n);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    // The mask flips four bits of the byte, and it is applied to each byte of the package once.
    flipped[i] ^= 0x5a;
    variants.push_back(std::move(flipped));
  }
  int loaded = 0;
  for (const Bytes& v : variants) {
    Package p(v, currentOptions());
    // Many variants are refused at open. The remaining calls are made only on those that still
    // open.
    if (p.opened != kApkOk) continue;
    std::string digest;
    const int cert = p.apk.certificateMd5(digest);
    EXPECT_TRUE(cert == kApkOk || cert == kItemAbsent || cert == kApkFailed || cert == kNoMemory)
        << cert;
    const int dex = p.apk.loadClassesDex();
    EXPECT_TRUE(dex == kApkOk || dex == kItemAbsent || dex == kApkFailed || dex == kNoMemory ||
                dex == kDexInvalid);
    std::vector<std::string> out;
    if (dex == kApkOk) {
      ++loaded;
      EXPECT_EQ(p.apk.classNames(out), kApkOk);
      EXPECT_EQ(p.apk.stringConstants(out), kApkOk);
    }
    // The result depends on which byte was damaged and is ignored; the call only has to return.
    p.apk.matchesZipEntry("classes.dex", -1, "0");
  }
  // Guards against the loop proving nothing, which would happen if each variant were refused
  // before its DEX was read.
  EXPECT_GT(loaded, 0);
}

// ---- Limits a hostile package cannot push past ------------------------------------------------

// Points every string id but the one at `keep` into the data of string `keep`, one byte further
// each time (past its length prefix), the way a hostile image overlaps its string data.
void overlapStrings(Bytes& dex, uint32_t keep) {
  // Offsets 56 and 60 of a DEX header hold the number of string ids and the position of their
  // table. Each table entry is a 4-byte offset of string data.
  const uint32_t count = u32At(dex, 56), table = u32At(dex, 60);
  const uint32_t data = u32At(dex, table + 4 * keep);
  for (uint32_t i = 0, k = 0; i < count; ++i) {
    // k counts only the redirected ids. The first gets data + 2, the first text byte, the next
    // data + 3, and so on. This needs a `keep` string whose length takes two bytes, which means
    // 128 to 16383 characters.
    if (i != keep) fixtures::putU32At(dex, table + 4 * i, data + 2 + k++);  // 2-byte length
  }
  fixtures::putU32At(dex, 32, static_cast<uint32_t>(dex.size()));
  // Has to come last, because each write above makes the stored checksums stale.
  fixtures::refreshDexChecksums(dex);
}

TEST(ApkLimitsTest, ZipEntriesAboveTheLimitRefuseThePackage) {
  const Bytes archive = ZipBuilder()
                            .add(item("classes.dex", sampleDex(), true))
                            .addStored("a", "1")
                            .addStored("b", "2")
                            .build();
  const struct {
    // The limit is inclusive: the archive has three entries, so 3 lets it open and 2 refuses it.
    // The report can be read after the refusal and names the limit.
    uint32_t maxEntries;
    int opened;
    Codes limits;
  } cases[] = {{2, kLimitReached, {AnalysisCode::kZipEntriesLimit}}, {3, kApkOk, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxEntries);
    ApkOptions options = currentOptions();
    options.maxZipEntries = c.maxEntries;
    Package p(archive, options);
    EXPECT_EQ(p.opened, c.opened);
    EXPECT_EQ(codesOf(p.apk.report().limitsReached), c.limits);
  }
}

TEST(ApkLimitsTest, DexImagesPastTheLimitAreLeftOut) {
  const Bytes archive = ZipBuilder()
                            .add(item("classes.dex", dexWithClass("La/One;"), true))
                            .add(item("classes2.dex", dexWithClass("La/Two;"), true))
                            .add(item("classes3.dex", dexWithClass("La/Three;"), true))
                            .build();
  const struct {
    uint32_t maxImages;
    int loaded;
    Strings names;
    // The first image past the limit is listed with the limit as its reason, and the walk ends
    // there. A limit of 0 thus lists one image and a limit of 2 lists three. A limit of 3 equals
    // the number present, so nothing is left out.
    size_t listed;
    Codes limits;
  } cases[] = {
      {0, kLimitReached, {}, 1, {AnalysisCode::kDexImagesLimit}},
      {2, kApkOk, {"a.One", "a.Two"}, 3, {AnalysisCode::kDexImagesLimit}},
      {3, kApkOk, {"a.One", "a.Two", "a.Three"}, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxImages);
    ApkOptions options = currentOptions();
    options.maxDexImages = c.maxImages;
    ApkOptions strict = strictOptions();
    strict.maxDexImages = c.maxImages;
    // With strict formats only classes.dex is read, but no more names are looked up either.
    Package listed(archive, strict);
    // The return code is not checked, as only the list of images and the limits matter for this
    // reading.
    listed.apk.loadClassesDex();
    EXPECT_EQ(listed.apk.report().dexImages.size(), c.listed);
    EXPECT_EQ(codesOf(listed.apk.report().limitsReached), c.limits);
    Package p(archive, options);
    ASSERT_EQ(p.opened, kApkOk);
    EXPECT_EQ(p.apk.loadClassesDex(), c.loaded);
    Strings names;
    EXPECT_EQ(p.apk.classNames(names), c.loaded == kApkOk ? kApkOk : kApkFailed);
    EXPECT_EQ(names, c.names);
    const ApkAnalysisReport& report = p.apk.report();
    ASSERT_EQ(report.dexImages.size(), c.listed);
    EXPECT_EQ(codeOf(report.dexImages.back().skipReason),
              c.limits.empty() ? std::nullopt : std::optional(AnalysisCode::kDexImagesLimit));
    EXPECT_EQ(codesOf(report.limitsReached), c.limits);
    EXPECT_EQ(report.complete(), c.limits.empty());
  }
}

// The signature block and the DEX images draw on one total; the per-entry limit holds apart.
TEST(ApkLimitsTest, ExtractedBytesCountEveryEntryOfTheScan) {
  const Bytes block = fixtures::makeSignedData(
      {fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "limits")}, bytesOf("sf"));
  const size_t sf = 2;  // the signature file is read with its block
  const Bytes dex = sampleDex();
  ASSERT_LT(dex.size(), block.size());  // so the DEX still fits where the block does not
  const Bytes archive = ZipBuilder()
                            .addStored("META-INF/CERT.SF", "sf")
                            .add(item("META-INF/CERT.EC", block, true))
                            .add(item("classes.dex", dex, true))
                            .build();
  const struct {
    const char* name;
    // The bound counts extracted bytes: the block and the DEX are deflated, yet the sum of their
    // full sizes plus the 2 bytes of the .SF is exactly enough. One byte less refuses the DEX. A
    // block that was refused does not use up the room it asked for, so the smaller DEX still loads
    // after it.
    uint64_t maxTotal;
    // In the last case the limit is one below the DEX size. The block is larger still, so both
    // entries are refused, yet the limit is recorded only once.
    uint32_t maxEntry;
    int certificate;
    int loaded;
    Codes limits;
  } cases[] = {
      {"both fit", block.size() + sf + dex.size(), 1u << 20, kApkOk, kApkOk, {}},
      {"no room left for the DEX",
       block.size() + sf + dex.size() - 1,
       1u << 20,
       kApkOk,
       kLimitReached,
       {AnalysisCode::kTotalBytesLimit}},
      {"no room for the block",
       block.size() - 1,
       1u << 20,
       kLimitReached,
       kApkOk,
       {AnalysisCode::kTotalBytesLimit}},
      {"entries above the entry limit",
       1u << 30,
       static_cast<uint32_t>(dex.size() - 1),
       kNoMemory,
       kNoMemory,
       {AnalysisCode::kEntryBytesLimit}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApkOptions options = currentOptions();
    options.maxTotalBytes = c.maxTotal;
    options.maxEntryBytes = c.maxEntry;
    Package p(archive, options);
    ASSERT_EQ(p.opened, kApkOk);
    std::string digest;
    // The certificate has to be read first, since the expected codes depend on the signature files
    // having taken their share of the total before the DEX.
    EXPECT_EQ(p.apk.certificateMd5(digest), c.certificate);
    EXPECT_EQ(p.apk.loadClassesDex(), c.loaded);
    EXPECT_EQ(codesOf(p.apk.report().limitsReached), c.limits);
    EXPECT_EQ(p.apk.report().complete(), c.limits.empty());
  }
}

// The image of the fuzz finding: one type whose descriptor is far longer than any class name, and
// many class definitions of it. None of them is a name; the other class still is.
TEST(ApkLimitsTest, OverlongDescriptorsAndRepeatedDefinitionsAreNoNames) {
  DexBuilder builder;
  // Exactly kMaxDescriptorBytes long: the L, the filling and the semicolon. It must still be
  // accepted, which fixes the limit as inclusive.
  const std::string longest = "L" + std::string(kMaxDescriptorBytes - 2, 'b') + ";";
  builder.addClass("L" + std::string(100000, 'a') + ";");
  // 500 more definitions of the same type, so 501 in all have a descriptor of 100002 bytes.
  for (int i = 0; i < 500; ++i) builder.addClass("L" + std::string(100000, 'a') + ";");
  builder.addClass("Lcom/evil/Payload;").addClass("Lcom/evil/Payload;").addClass(longest);
  Package p(ZipBuilder().add(item("classes.dex", builder.build(), true)).build(), currentOptions());
  ASSERT_EQ(p.opened, kApkOk);
  ASSERT_EQ(p.apk.loadClassesDex(), kApkOk);
  Strings names;
  ASSERT_EQ(p.apk.classNames(names), kApkOk);
  // The two definitions of Payload give one name. The longest permitted descriptor appears without
  // its L and semicolon, and the overlong one does not appear.
  EXPECT_EQ(names, (Strings{"com.evil.Payload", longest.substr(1, longest.size() - 2)}));
  // One entry stands for all 501 definitions, so the report does not grow with repeated ones.
  EXPECT_EQ(codesOf(p.apk.report().limitsReached), Codes{AnalysisCode::kDescriptorTooLong});
  EXPECT_FALSE(p.apk.report().complete());
}

TEST(ApkLimitsTest, NameBytesPastTheLimitAreLeftOut) {
  // Descriptors of 7, 7 and 9 bytes; strings in table order of 7, 9, 7 and 18 bytes; each name
  // costs kNameOverheadBytes (o) beyond its bytes.
  const Bytes dex =
      DexBuilder().addClass("La/One;").addClass("La/Two;").addClass("La/Three;").build();
  const AnalysisCode namesAbove = AnalysisCode::kClassNamesLimit;
  const AnalysisCode stringsAbove = AnalysisCode::kStringsLimit;
  constexpr uint64_t o = kNameOverheadBytes;
  const struct {
    // Names are charged by descriptor length, not by the dotted name. 7 + 7 + 9 is 23, so 23 + 3o
    // holds three names and 22 + 3o two. The strings come to 7 + 9 + 7 = 23 for the first three
    // and 41 with the last. Names and strings each have the full bound to themselves, since 23 +
    // 3o gives three of both.
    uint64_t maxBytes;
    Strings names;
    size_t strings;
    Codes limits;
  } cases[] = {
      {41 + 4 * o, {"a.One", "a.Two", "a.Three"}, 4, {}},
      {23 + 3 * o, {"a.One", "a.Two", "a.Three"}, 3, {stringsAbove}},
      {22 + 3 * o, {"a.One", "a.Two"}, 2, {namesAbove, stringsAbove}},
      {23, {}, 0, {namesAbove, stringsAbove}},
      {0, {}, 0, {namesAbove, stringsAbove}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxBytes);
    ApkOptions options = currentOptions();
    options.maxNameBytes = c.maxBytes;
    Package p(ZipBuilder().add(item("classes.dex", dex, true)).build(), options);
    ASSERT_EQ(p.apk.loadClassesDex(), kApkOk);
    Strings names, strings;
    // Called before stringConstants, which fixes the order of the two codes in the report when
    // both limits are reached.
    ASSERT_EQ(p.apk.classNames(names), kApkOk);
    EXPECT_EQ(names, c.names);
    ASSERT_EQ(p.apk.stringConstants(strings), kApkOk);
    EXPECT_EQ(strings.size(), c.strings);
    EXPECT_EQ(codesOf(p.apk.report().limitsReached), c.limits);
  }
}

// String ids that start one byte later each in one long string would list quadratic bytes
// (3000 strings, 4.5 MB from an 18 KB image); the list stops at the bound instead.
TEST(ApkLimitsTest, OverlappingStringDataStopsAtTheBound) {
  DexBuilder builder;
  // 3000 characters need a two-byte length prefix, which overlapStrings relies on.
  builder.addString(std::string(3000, 'x'));
  // Appended rather than "s" + ...: GCC 12 at -O3 reports a false -Wrestrict there (bug 105329).
  for (int i = 0; i < 2999; ++i) {
    // Adding 1000 gives each number four digits, so the strings are distinct and of equal length.
    builder.addString(std::string("s").append(std::to_string(1000 + i)));
  }
  builder.addClass("La;");
  Bytes dex = builder.build();
  // The last index of the table. Capital L sorts before s and s before x, so neither the
  // descriptors nor the numbered strings can come after the long one.
  overlapStrings(dex, u32At(dex, 56) - 1);  // the x string sorts after every other
  ApkOptions options = currentOptions();
  options.maxNameBytes = 100000;
  Package p(ZipBuilder().add(item("classes.dex", dex, true)).build(), options);
  ASSERT_EQ(p.apk.loadClassesDex(), kApkOk);
  Strings strings;
  ASSERT_EQ(p.apk.stringConstants(strings), kApkOk);
  // String i begins at byte i + 1 of the x run (byte i is read as its length): 2999 - i bytes.
  size_t count = 0;
  uint64_t bytes = 0;
  // Works out how many strings fit: the first costs 2999 bytes plus the overhead, the second 2998
  // plus the overhead, and so on. The cost of the next one is tested before it is taken, as the
  // reader must do to stay within the bound.
  while (bytes + (2999 - count) + kNameOverheadBytes <= options.maxNameBytes) {
    bytes += 2999 - count++ + kNameOverheadBytes;
  }
  ASSERT_EQ(strings.size(), count);
  // The byte read as the length is the letter x, which is 120, yet the expected text runs to the
  // end of the run. A string thus ends at its terminating zero byte and not at the recorded
  // length.
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(strings[i], std::string(2999 - i, 'x'));
  EXPECT_EQ(codesOf(p.apk.report().limitsReached), Codes{AnalysisCode::kStringsLimit});
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// Class definitions whose type index lies outside the type table name no class: by default they
// are dropped and counted (the analysis is then not complete); the strict reading lists the one
// empty name the first reader made of them.
TEST(ApkLimitsTest, ClassDefinitionsOfNoTypeAreDroppedAndCounted) {
  Bytes dex = DexBuilder().addClass("La/One;").addClass("La/Two;").addClass("La/Three;").build();
  // Offset 100 of a DEX header holds the position of the class definitions. Each takes 32 bytes
  // and starts with its type index.
  const size_t classDefs = u32At(dex, 100);
  fixtures::putU32At(dex, classDefs, 0xFFFFFFFFu);
  // The third definition gets the number of types, read from offset 64, as its index. Valid
  // indexes end one below that, so this tests the edge, while the value written above tests the
  // far end.
  fixtures::putU32At(dex, classDefs + 2 * 32, u32At(dex, 64));  // one past the last type
  // Needed after both writes, because the image has to pass its checksums for the definitions to
  // be read at all.
  fixtures::refreshDexChecksums(dex);
  const Bytes archive = ZipBuilder().add(item("classes.dex", dex, true)).build();
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "default");
    Package p(archive, strict ? strictOptions() : currentOptions());
    ASSERT_EQ(p.apk.loadClassesDex(), kApkOk);
    Strings names;
    ASSERT_EQ(p.apk.classNames(names), kApkOk);
    std::sort(names.begin(), names.end());
    // Under strict rules the two bad definitions share a single empty name, which makes two names
    // with the valid class. By default only the valid class is left.
    ASSERT_EQ(names.size(), strict ? 2u : 1u);
    // Sorting has put an empty name in front of any other, so the first element tells whether one
    // was listed.
    EXPECT_EQ(names.front().empty(), strict);
    // Checks only that the name starts with "a.", since which class remains depends on the order
    // of the definitions in the image.
    EXPECT_EQ(names.back().rfind("a.", 0), 0u);
    // The strict reading does not count the bad definitions, so its report is complete although
    // they named no type.
    EXPECT_EQ(p.apk.report().droppedClassDefinitions, strict ? 0u : 2u);
    EXPECT_EQ(p.apk.report().complete(), strict);
  }
}

}  // namespace
}  // namespace kiln

namespace kiln {
namespace {

// Android refuses an archive holding a name twice; for the names that decide what is analysed
// the scan says so rather than pick one copy.
TEST(ApkFileTest, RepeatedNamesThatMatterAreReported) {
  const Bytes dex = sampleDex();
  const struct {
    const char* name;
    std::vector<std::string> names;
    // A repeated name is reported once however many copies there are: three copies of classes2.dex
    // give one entry. Only names that decide the analysis count, so neither lib/classes.dex nor
    // classesA.dex is among them, and the strict reading reports none.
    Strings reported;
  } cases[] = {
      {"no repeats", {"classes.dex", "AndroidManifest.xml", "META-INF/CERT.RSA"}, {}},
      {"classes.dex", {"classes.dex", "classes.dex"}, {"classes.dex"}},
      {"classes2.dex three times",
       {"classes.dex", "classes2.dex", "classes2.dex", "classes2.dex"},
       {"classes2.dex"}},
      {"manifest and signature files",
       {"AndroidManifest.xml", "META-INF/CERT.SF", "AndroidManifest.xml", "META-INF/CERT.SF",
        "META-INF/MANIFEST.MF", "META-INF/MANIFEST.MF"},
       {"AndroidManifest.xml", "META-INF/CERT.SF", "META-INF/MANIFEST.MF"}},
      {"names that do not matter",
       {"res/x", "res/x", "lib/classes.dex", "lib/classes.dex", "classesA.dex", "classesA.dex",
        "META-INF/sub/A.RSA.txt", "META-INF/sub/A.RSA.txt"},
       {}},
      // A signature file one folder down is one (the platform's JAR verifier takes it).
      {"a block in a subfolder",
       {"META-INF/sub/A.RSA", "META-INF/sub/A.RSA"},
       {"META-INF/sub/A.RSA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder zip;
    // Names ending in .dex get a real image and the others one byte. The content plays no part in
    // the result, as only the entry names are compared.
    for (const std::string& name : c.names)
      zip.addStored(name, name.ends_with(".dex") ? dex : bytesOf("x"));
    for (const bool strict : {false, true}) {
      Package p(zip.build(), strict ? strictOptions() : currentOptions());
      ASSERT_EQ(p.opened, kApkOk);
      // The list is filled by the open itself: neither loadClassesDex nor certificateMd5 has been
      // called at this point.
      EXPECT_EQ(entriesOf(p.apk.report().duplicateEntries), strict ? Strings{} : c.reported);
      EXPECT_EQ(codesOf(p.apk.report().duplicateEntries),
                Codes(strict ? 0 : c.reported.size(), AnalysisCode::kDuplicateEntry));
    }
  }
}

}  // namespace
}  // namespace kiln
