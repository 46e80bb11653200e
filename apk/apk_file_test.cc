#include "apk/apk_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/zip_builder.h"

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::bytesOf;
using fixtures::DexBuilder;
using fixtures::ZipBuilder;
using fixtures::ZipItem;

int memoryFile(const Bytes& bytes) {
  const int fd = memfd_create("apk", MFD_CLOEXEC);
  if (fd >= 0 && !bytes.empty()) {
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
    lseek(fd, 0, SEEK_SET);
  }
  return fd;
}

ApkOptions strictOptions() {
  ApkOptions options;
  return options;
}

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

ZipItem item(std::string name, Bytes data, bool deflate) {
  ZipItem it;
  it.name = std::move(name);
  it.data = std::move(data);
  it.deflate = deflate;
  it.method = deflate ? 8 : 0;
  return it;
}

struct Package {
  explicit Package(const Bytes& bytes, const ApkOptions& options = strictOptions())
      : apk(options), opened(apk.openFd(memoryFile(bytes))) {}
  ApkFile apk;
  int opened;
};

TEST(ApkFileTest, OpenFailureGivesMinusTwo) {
  ApkFile missing;
  EXPECT_EQ(missing.open("/nonexistent/amscan.apk"), kApkFailed);
  Package notZip(bytesOf("not a zip archive at all"));
  EXPECT_EQ(notZip.opened, kApkFailed);
}

TEST(ApkFileTest, LoadClassesDexCodes) {
  ApkOptions tiny = strictOptions();
  tiny.maxEntryBytes = 100;
  ZipItem wrongSize = item("classes.dex", sampleDex(), true);
  wrongSize.uncompressedSize = static_cast<uint32_t>(sampleDex().size() + 1);
  ZipItem negativeSize = item("classes.dex", sampleDex(), true);
  negativeSize.uncompressedSize = 0x80000000u;
  Bytes sizeOff = sampleDex();
  fixtures::putU32At(sizeOff, 32, static_cast<uint32_t>(sizeOff.size() - 1));
  const struct {
    const char* name;
    Bytes archive;
    ApkOptions options;
    int result;
  } cases[] = {
      {"stored", ZipBuilder().add(item("classes.dex", sampleDex(), false)).build(), strictOptions(), kApkOk},
      {"deflated", ZipBuilder().add(item("classes.dex", sampleDex(), true)).build(), strictOptions(), kApkOk},
      {"dey wrapper", ZipBuilder().add(item("classes.dex", fixtures::wrapInDey(sampleDex()), true)).build(),
       strictOptions(), kApkOk},
      {"absent", ZipBuilder().addStored("a.txt", "x").build(), strictOptions(), kItemAbsent},
      {"only in a folder", ZipBuilder().add(item("lib/classes.dex", sampleDex(), false)).build(), strictOptions(),
       kItemAbsent},
      {"inflates to a different length", ZipBuilder().add(wrongSize).build(), strictOptions(), kApkFailed},
      {"negative recorded size", ZipBuilder().add(negativeSize).build(), strictOptions(), kApkFailed},
      {"empty entry", ZipBuilder().add(item("classes.dex", {}, false)).addStored("z", "pad").build(),
       strictOptions(), kNoMemory},
      {"above the entry limit", ZipBuilder().add(item("classes.dex", sampleDex(), true)).build(), tiny, kNoMemory},
      {"file_size one byte off", ZipBuilder().add(item("classes.dex", sizeOff, false)).build(), strictOptions(),
       kDexInvalid},
      {"version 036", ZipBuilder().add(item("classes.dex", sampleDex("036"), false)).build(), strictOptions(),
       kDexInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Package p(c.archive, c.options);
    ASSERT_EQ(p.opened, kApkOk);
    EXPECT_EQ(p.apk.loadClassesDex(), c.result);
    std::vector<std::string> names{"left"};
    EXPECT_EQ(p.apk.classNames(names), c.result == kApkOk ? kApkOk : kApkFailed);
    EXPECT_EQ(p.apk.stringConstants(names), c.result == kApkOk ? kApkOk : kApkFailed);
  }
}

TEST(ApkFileTest, ClassNamesAreDottedAndStringsAsStored) {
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
  names = {"stale"};
  ASSERT_EQ(p.apk.classNames(names), kApkOk);
  EXPECT_EQ(names, (std::vector<std::string>{"com.evil.Payload$1", "", "Lnoend", "com.plain"}));
  std::vector<std::string> strings;
  ASSERT_EQ(p.apk.stringConstants(strings), kApkOk);
  EXPECT_TRUE(std::is_sorted(strings.begin(), strings.end()));
  EXPECT_NE(std::find(strings.begin(), strings.end(), "caf\xc3\xa9"), strings.end());
  EXPECT_EQ(strings.size(), 6u);  // four descriptors, the super class and the text
  EXPECT_TRUE(p.apk.containsStringConstant("caf\xc3\xa9"));
  EXPECT_TRUE(p.apk.containsStringConstant("Ljava/lang/Object;"));
  EXPECT_FALSE(p.apk.containsStringConstant("caf"));
}

TEST(ApkFileTest, MatchesZipEntryBySizeAndCrcText) {
  ZipItem fixed = item("res/raw/x.bin", bytesOf("payload"), false);
  fixed.crc = 0x1A2B;  // the central directory's value counts, never the data
  ZipItem zero = item("zero", bytesOf("z"), false);
  zero.crc = 0;
  Package p(ZipBuilder().add(fixed).add(zero).build());
  ASSERT_EQ(p.opened, kApkOk);
  const struct {
    const char* name;
    int32_t size;
    const char* crc;
    bool match;
  } cases[] = {
      {"res/raw/x.bin", -1, "*", true},     {"res/raw/x.bin", 7, "*", true},
      {"res/raw/x.bin", 8, "*", false},     {"res/raw/x.bin", -1, "1a2b", true},
      {"res/raw/x.bin", 7, "1A2B", true},   {"res/raw/x.bin", -1, "00001A2B", false},
      {"res/raw/x.bin", -1, "", false},     {"res/raw/x.bin", -1, "1a2c", false},
      {"res/raw/X.bin", -1, "*", false},    {"res/raw/x.bi", -1, "*", false},
      {"zero", -1, "0", true},              {"zero", 1, "00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size) + " " + c.crc);
    EXPECT_EQ(p.apk.matchesZipEntry(c.name, c.size, c.crc), c.match);
  }
  EXPECT_EQ(crcText(0), "0");
  EXPECT_EQ(crcText(0x0000abcd), "abcd");
  EXPECT_EQ(crcText(0xdeadbeef), "deadbeef");
}

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new fixtures::TestCertificate(fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "first"));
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
  const Bytes two = fixtures::makeSignedData({*rsa_, *ec_}, bytesOf("manifest"));
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  ApkOptions tiny = strictOptions();
  tiny.maxEntryBytes = 64;
  const std::string kept = "unchanged";
  const struct {
    const char* name;
    Bytes archive;
    ApkOptions options;
    int result;
    std::string digest;
  } cases[] = {
      {"rsa block", ZipBuilder().addStored("META-INF/CERT.RSA", one).build(), strictOptions(), kApkOk,
       fixtures::md5Hex(rsa_->der)},
      {"two certificates", ZipBuilder().add(item("META-INF/CERT.RSA", two, true)).build(), strictOptions(),
       kApkOk, fixtures::md5Hex(ec_->der)},
      {"dsa block", ZipBuilder().addStored("META-INF/KEY.DSA", one).build(), strictOptions(), kApkOk,
       fixtures::md5Hex(rsa_->der)},
      {"lower-case extension", ZipBuilder().addStored("META-INF/CERT.rsa", one).build(), strictOptions(),
       kItemAbsent, kept},
      {"outside META-INF", ZipBuilder().addStored("CERT.RSA", one).build(), strictOptions(), kItemAbsent, kept},
      {"not PKCS#7", ZipBuilder().addStored("META-INF/CERT.RSA", "garbage").build(), strictOptions(),
       kApkFailed, kept},
      {"truncated PKCS#7", ZipBuilder().addStored("META-INF/CERT.RSA", Bytes(one.begin(), one.end() - 9)).build(),
       strictOptions(), kApkFailed, kept},
      {"above the entry limit", ZipBuilder().addStored("META-INF/CERT.RSA", one).build(), tiny, kNoMemory, kept},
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
  const auto printed = fixtures::runCommand("/usr/bin/openssl pkcs7 -inform DER -in " + dir.file("two.p7") +
                                            " -print_certs | /usr/bin/openssl x509 -noout -subject");
  EXPECT_NE(printed.output.find("CN = first"), std::string::npos) << printed.output;
}

// Packages signed by Debian's apksigner (v1 scheme) with a key made by openssl: the digest is
// the one openssl prints for the certificate.
TEST(ApkSignerTest, V1SignedPackageGivesOpensslFingerprint) {
  fixtures::TempDir dir;
  const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem"), pk8 = dir.file("key.pk8");
  auto made = fixtures::runCommand("/usr/bin/openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=amscan -keyout " +
                                   key + " -out " + cert + " && /usr/bin/openssl pkcs8 -topk8 -nocrypt -outform DER -in " +
                                   key + " -out " + pk8);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_TRUE(ZipBuilder().add(item("classes.dex", sampleDex(), true)).addStored("a.txt", "x").writeFile(dir.file("u.apk")));
  auto signedApk = fixtures::runCommand("/usr/bin/apksigner sign --min-sdk-version 21 --v1-signing-enabled true "
                                        "--v2-signing-enabled false --v3-signing-enabled false --key " + pk8 +
                                        " --cert " + cert + " --out " + dir.file("s.apk") + " " + dir.file("u.apk"));
  ASSERT_EQ(signedApk.exitCode, 0) << signedApk.output;
  auto fingerprint = fixtures::runCommand("/usr/bin/openssl x509 -noout -fingerprint -md5 -in " + cert);
  ASSERT_EQ(fingerprint.exitCode, 0);
  std::string expected;
  for (char ch : fingerprint.output.substr(fingerprint.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) expected.push_back(ch);
  }
  ApkFile apk(strictOptions());
  ASSERT_EQ(apk.open(dir.file("s.apk")), kApkOk);
  std::string digest;
  ASSERT_EQ(apk.certificateMd5(digest), kApkOk);
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(apk.loadClassesDex(), kApkOk);
}

// Truncated and bit-flipped packages go through every call and give codes, never a crash.
TEST(ApkFileTest, DamagedPackagesGiveCodes) {
  const Bytes block = fixtures::makeSignedData(
      {fixtures::makeSelfSigned(fixtures::KeyKind::kEc, "x")}, bytesOf("m"));
  const Bytes good = ZipBuilder()
                         .add(item("classes.dex", sampleDex(), true))
                         .add(item("META-INF/A.RSA", block, false))
                         .build();
  std::vector<Bytes> variants;
  for (size_t n = 0; n < good.size(); n += 7) variants.emplace_back(good.begin(), good.begin() + n);
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes flipped = good;
    flipped[i] ^= 0x5a;
    variants.push_back(std::move(flipped));
  }
  int loaded = 0;
  for (const Bytes& v : variants) {
    Package p(v);
    if (p.opened != kApkOk) continue;
    std::string digest;
    const int cert = p.apk.certificateMd5(digest);
    EXPECT_TRUE(cert == kApkOk || cert == kItemAbsent || cert == kApkFailed || cert == kNoMemory) << cert;
    const int dex = p.apk.loadClassesDex();
    EXPECT_TRUE(dex == kApkOk || dex == kItemAbsent || dex == kApkFailed || dex == kNoMemory || dex == kDexInvalid);
    std::vector<std::string> out;
    if (dex == kApkOk) {
      ++loaded;
      EXPECT_EQ(p.apk.classNames(out), kApkOk);
      EXPECT_EQ(p.apk.stringConstants(out), kApkOk);
    }
    p.apk.matchesZipEntry("classes.dex", -1, "0");
  }
  EXPECT_GT(loaded, 0);
}

}  // namespace
}  // namespace kiln
