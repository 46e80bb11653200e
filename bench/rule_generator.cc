/*
 * Builds synthetic malware records and APK files from a seed, for benchmarks to load and scan.
 * Every random word, number and choice in the records comes from one Words object passed by
 * reference, so the order of draws is part of the output. Both record generators hand infosOf a
 * callback that supplies each record's features, while infosOf fills in the other fields.
 * generatePackage works apart from them: DEX images first, then filler up to the size, then
 * signatures.
 */
#include "bench/rule_generator.h"

#include "database/malware_update.h"
#include "database/server_feature.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/signing_block_builder.h"
#include "tools/fixtures/zip_builder.h"

#include <algorithm>
#include <random>

namespace kiln::bench {
namespace {

// Holds the generator that every helper draws from, so it is passed by reference: a copy would
// repeat its draws. One added, removed or reordered draw changes everything generated after it for
// the same seed.
class Words {
 public:
  explicit Words(uint32_t seed) : random_(seed) {}
  std::string word() {
    std::string w(3 + below(6), 'a');
    for (char& c : w) c = static_cast<char>('a' + below(26));
    return w;
  }
  // Relies on word() giving at least three letters, all of them a to z.
  std::string capital() {
    std::string w = word();
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  }
  std::string hex(size_t digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string h(digits, '0');
    for (char& c : h) c = kDigits[below(16)];
    return h;
  }
  // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps to the largest size_t at 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::mt19937 random_;
};

std::string packageName(Words& w) { return "com." + w.word() + "." + w.word(); }

// The features of one record; `roll` in 0..99 picks its kind by share.
std::vector<VirusFeature> featuresOf(Words& w, size_t roll) {
  // The bounds are cumulative, so each share is the gap to the bound before: 34 constant strings,
  // 17 class prefixes, 10 suffixes, 5 MinClassSuffix, 12 certificates, 12 names with versions, 7
  // zip entries and 3 sizes, 100 in all.
  if (roll < 34) {
    std::string text = "https://" + w.word() + "." + w.word() + "/" + w.word() + "?id=" + w.hex(6);
    if (w.below(3) == 0) text += "|" + w.capital() + w.capital() + "Key";
    return {testing::serverFeature(ConstantString::kType, text)};
  }
  if (roll < 51)
    return {testing::serverFeature(ClassPrefix::kType, "com." + w.word() + "." + w.word() + ".")};
  if (roll < 61)
    return {testing::serverFeature(ClassSuffix::kType, "." + w.capital() + w.capital())};
  if (roll < 66) {
    return {testing::serverFeature(MinClassSuffix::kType,
                                   "2|." + w.capital() + "|." + w.capital() + "|." + w.capital())};
  }
  if (roll < 78) return {testing::serverFeature(CertMd5::kType, w.hex(32))};
  if (roll < 90) {
    // The upper end is the lower plus 0 to 49, so a range is never inverted: 99 and 49 give
    // "99-148".
    const size_t low = w.below(100);
    return {testing::serverFeature(PackageName::kType, packageName(w)),
            testing::serverFeature(ApkVersion::kType,
                                   std::to_string(low) + "-" + std::to_string(low + w.below(50)))};
  }
  if (roll < 97) {
    return {testing::serverFeature(
        ZipEntry::kType,
        "assets/" + w.word() + ".bin|" + std::to_string(1000 + w.below(90000)) + "|" + w.hex(8))};
  }
  return {testing::serverFeature(ApkSize::kType, std::to_string(100000 + w.below(20000000))),
          testing::serverFeature(CertMd5::kType, w.hex(32))};
}

// Starts with "com.", while generatePackage names its classes "net.", so no generated class has
// this prefix.
VirusFeature rarePrefix(Words& w) {
  return testing::serverFeature(ClassPrefix::kType, "com." + w.word() + "." + w.word() + ".");
}

// A part the package lacks, of one of four kinds.
VirusFeature rarePart(Words& w) {
  switch (w.below(4)) {
    case 0:
      return rarePrefix(w);
    case 1:
      return testing::serverFeature(ConstantString::kType, "https://" + w.word() + "/" + w.hex(6));
    case 2:
      return testing::serverFeature(ApkSize::kType, std::to_string(100000 + w.below(20000000)));
    default:
      // generatePackage puts its filler under res/raw/, so no entry of its packages has an assets/
      // name.
      return testing::serverFeature(
          ZipEntry::kType, "assets/" + w.word() + ".bin|" + std::to_string(w.below(90000)) + "|*");
  }
}

// A range of versions that leaves out `version`.
std::string rangeWithout(Words& w, int32_t version) {
  int64_t low = static_cast<int64_t>(w.below(100000));
  const int64_t high = low + static_cast<int64_t>(w.below(20));
  // A range spans at most 19, so moving it up by 100 always clears the version: for 50000,
  // 49990-50005 becomes 50090-50105.
  const int64_t shift = low <= version && version <= high ? 100 : 0;
  low += shift;
  return std::to_string(low) + "-" + std::to_string(high + shift);
}

// Pairs a feature the package has with one it lacks, so an index finds the record but the record
// does not match. facts.entryNames must not be empty for kZipEntry, because an element is picked
// with below().
std::vector<VirusFeature> commonFeaturesOf(Words& w, CommonPart part, const PackageFacts& facts) {
  switch (part) {
    case CommonPart::kVersionRange:
      return {testing::serverFeature(PackageName::kType, facts.packageName),
              testing::serverFeature(ApkVersion::kType, rangeWithout(w, facts.versionCode))};
    case CommonPart::kSigner:
      return {testing::serverFeature(CertMd5::kType, facts.signer), rarePart(w)};
    case CommonPart::kZipEntry: {
      // The size and CRC of some other file of that name: no entry of the package has both.
      const std::string& name = facts.entryNames[w.below(facts.entryNames.size())];
      // One record in four gets "*" for the CRC, which leaves the size alone to tell the entry
      // apart.
      const std::string crc = w.below(4) == 0 ? "*" : w.hex(8);
      return {testing::serverFeature(
          ZipEntry::kType, name + "|" + std::to_string(20000000 + w.below(900000)) + "|" + crc)};
    }
    case CommonPart::kClassPrefix:
      return {testing::serverFeature(ClassPrefix::kType, facts.classPrefix), rarePrefix(w)};
    case CommonPart::kClassSuffix:
      return {testing::serverFeature(ClassSuffix::kType, facts.classSuffix), rarePrefix(w)};
    case CommonPart::kConstant:
      return {testing::serverFeature(ConstantString::kType, facts.constant), rarePrefix(w)};
  }
  // Reached only by a value outside the enumerators, as every case returns.
  return {};
}

// Turns "net.abc.Def" into "Lnet/abc/Def;", the form DEX files use for class types.
std::string descriptorOf(const std::string& dotted) {
  std::string d = "L" + dotted + ";";
  std::replace(d.begin(), d.end(), '.', '/');
  return d;
}

// Records 1..count, whose features `featuresOf` gives.
template <class Features>
std::vector<VirusInfo> infosOf(size_t count, Words& w, Features featuresOf) {
  // Category 3 is listed twice, so it is drawn two times in five. The below(5) that picks an
  // element must match the array's length.
  static constexpr int32_t kCategories[] = {1, 2, 3, 3, 7};
  std::vector<VirusInfo> infos(count);
  for (size_t i = 0; i < count; ++i) {
    VirusInfo& info = infos[i];
    info.id = static_cast<int32_t>(i + 1);
    info.name1 = "Android.Trojan." + w.capital();
    info.text4 = "generated record";
    info.text8 = "trojan";
    info.category = kCategories[w.below(5)];
    info.priority = static_cast<int32_t>(w.below(10));
    info.action = kActionAddOrReplace;
    info.features = featuresOf();
  }
  return infos;
}

}  // namespace

std::vector<VirusInfo> generateVirusInfos(size_t count, uint32_t seed, bool certificatesOnly) {
  Words w(seed);
  // The return type is spelled out because a lambda cannot deduce it from a braced list.
  return infosOf(count, w, [&]() -> std::vector<VirusFeature> {
    if (certificatesOnly) return {testing::serverFeature(CertMd5::kType, w.hex(32))};
    return featuresOf(w, w.below(100));
  });
}

std::vector<VirusInfo> generateCommonPartInfos(size_t count, uint32_t seed, CommonPart part,
                                               const PackageFacts& facts) {
  Words w(seed);
  return infosOf(count, w, [&]() {
    const size_t roll = w.below(100);
    // Draws a second number for the ordinary records. Reusing roll, which is 15 or more here,
    // would cut constant strings from 34 in 100 to 19 in 85.
    return roll < kCommonShare ? commonFeaturesOf(w, part, facts) : featuresOf(w, w.below(100));
  });
}

bool generatePackage(const std::string& path, size_t bytes, uint32_t seed, bool signedAsReleased) {
  Words w(seed);
  fixtures::ZipBuilder zip;
  zip.addStored("AndroidManifest.xml", "manifest");
  // About a third of a package is DEX once compressed; a class with its strings compresses to
  // some 160 bytes.
  const size_t classes = std::max<size_t>(50, bytes / 3 / 160);
  // Each class is a type of its own, and 20,000 stay well below the 65,536 a 16-bit DEX type index
  // can reach. An 18,000,000-byte package has 37,500 classes: one full image and one of 17,500.
  constexpr size_t kClassesPerImage = 20000;
  size_t written = 0;
  for (size_t image = 0; written < classes; ++image) {
    fixtures::DexBuilder dex;
    // One vendor per image, so all its classes share the prefix "net.<vendor>.". Nothing drawn up
    // to here depends on bytes, so packages of different sizes with one seed begin with the same
    // classes, which the scan benchmark relies on.
    const std::string vendor = w.word();
    for (size_t i = 0; i < kClassesPerImage && written < classes; ++i, ++written) {
      const std::string module = "net." + vendor + "." + w.word();
      dex.addClass(descriptorOf(module + "." + w.capital() + w.capital()), w.capital() + ".java");
      for (int s = 0; s < 12; ++s)
        dex.addString(w.word() + w.capital() + (s % 3 == 0 ? w.hex(4) : ""));
    }
    const std::string name =
        image == 0 ? "classes.dex" : "classes" + std::to_string(image + 1) + ".dex";
    zip.addDeflated(name, dex.build());
  }
  // Built just to learn the size so far; more entries are added to the same builder afterwards.
  const fixtures::Bytes probe = zip.build();
  std::mt19937 random(seed);
  for (size_t asset = 0, have = probe.size(); have < bytes; ++asset) {
    // Capped at 1 MiB and at what is still needed. With 2,000,000 bytes to go, the blobs are
    // 1,048,576 and then 951,324, as 100 bytes are allowed for each entry's headers. The signature
    // parts are not counted.
    fixtures::Bytes blob(std::min<size_t>(bytes - have, 1u << 20));
    for (uint8_t& b : blob) b = static_cast<uint8_t>(random());
    have += blob.size() + 100;
    zip.addStored("res/raw/blob" + std::to_string(asset) + ".bin", std::move(blob));
  }
  const fixtures::TestCertificate cert = fixtures::makeSelfSigned(fixtures::KeyKind::kRsa, "bench");
  if (!signedAsReleased) {
    const fixtures::Bytes block = fixtures::makeSignedData({cert}, fixtures::bytesOf("MANIFEST"));
    if (cert.der.empty() || block.empty()) return false;
    zip.addStored("META-INF/CERT.RSA", block);
    return zip.writeFile(path);
  }
  // The signatures a release carries: v1 over its .SF, and v2 and v3 signers over their signed
  // data (the content digests are filler: the scanner does not check them).
  const fixtures::Bytes sf = fixtures::bytesOf(
      "Signature-Version: 1.0\r\nCreated-By: amscan bench\r\nX-Android-APK-Signed: 2, 3\r\n\r\n");
  // Signs the same bytes that are stored as CERT.SF below; the two must stay identical for the v1
  // signature to verify.
  const fixtures::Bytes block = fixtures::makeSignedData({cert}, sf);
  fixtures::SchemeSigner signer;
  signer.certificates = {cert};
  const fixtures::Bytes v2 = fixtures::signedSchemeValue({signer}, false);
  const fixtures::Bytes v3 = fixtures::signedSchemeValue({signer}, true);
  if (cert.der.empty() || block.empty() || v2.empty() || v3.empty()) return false;
  zip.addStored("META-INF/CERT.SF", sf);
  zip.addStored("META-INF/CERT.RSA", block);
  // The APK signing block lies between the last entry and the central directory, so it is not a
  // zip entry itself.
  zip.beforeCentralDirectory(fixtures::signingBlock({{0x7109871a, v2}, {0xf05368c0, v3}}));
  return zip.writeFile(path);
}

}  // namespace kiln::bench
