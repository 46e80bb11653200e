/*
 * Collects the features of each APK and prints them as text, JSON or a rule file.
 * readPackageFeatures fills one PackageFeatures per path; a package that cannot be opened or
 * hashed fails as a whole, while trouble with the manifest, an entry or a DEX image is noted in
 * its problems and the rest is still read. runFeatures passes each result to a single formatter.
 * Text and JSON write at once, but the rule format gathers records across packages, so finish must
 * be called after the last one.
 */
#include "cli/features_command.h"

#include "apk/apk_file.h"
#include "apk/package_manifest.h"
#include "cli/exit_status.h"
#include "cli/output_text.h"
#include "cli/rule_file.h"
#include "database/amf_database.h"
#include "database/feature_rule.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace kiln {
namespace {

using nlohmann::ordered_json;

void readSigners(ApkFile& apk, PackageFeatures& out) {
  std::string taken;
  if (apk.certificateMd5(taken) == kApkOk) out.certMd5 = taken;
  // Read after certificateMd5 has run, so that what the call records about signers, source scheme
  // and target SDK is there to copy.
  const ApkAnalysisReport& report = apk.report();
  out.targetSdk = report.targetSdk;
  // The same certificate can appear under several schemes. When v2 and v3 both carry it and the
  // source is v3, only the v3 signer is marked, and the flag stops a second one.
  bool marked = false;
  for (const SignerIdentityReport& s : report.signers) {
    // Filled by position, so the values must follow the field order of SignerFeature. The literal
    // false is the taken mark, set below if it applies.
    SignerFeature signer{
        signatureSchemeName(s.scheme), s.md5, s.verified, s.pastSigner, false, s.minSdk, s.maxSdk};
    // The platform's certificate is the first signer of the scheme it came from that carries it.
    if (!marked && out.certMd5.has_value() && s.md5 == *out.certMd5 &&
        s.scheme == report.signatureSource && !s.pastSigner) {
      signer.taken = marked = true;
    }
    out.signers.push_back(std::move(signer));
  }
}

void readEntries(const ZipReader& zip, PackageFeatures& out) {
  // The empty prefix matches every entry.
  for (const ZipEntryHandle handle : zip.entriesWithPrefix("")) {
    EntryFeature entry;
    entry.name = std::string(zip.entryName(handle));
    uint32_t crc = 0;
    // An entry that cannot be read is noted and skipped, so one bad entry does not hide the
    // others.
    if (!zip.getEntryInfo(handle, nullptr, &entry.size, nullptr, nullptr, &crc)) {
      out.problems.push_back("the entry " + printable(entry.name) + " cannot be read");
      continue;
    }
    entry.crc = crcText(crc);
    // Name, size and checksum joined by bars: res/a.png of 120 bytes gives "res/a.png|120|"
    // followed by its checksum text.
    entry.rule = entry.name + "|" + std::to_string(entry.size) + "|" + entry.crc;
    out.entries.push_back(std::move(entry));
  }
  // A stable sort keeps entries of the same name in the order the archive reader gave them.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const EntryFeature& a, const EntryFeature& b) { return a.name < b.name; });
}

ImageFeatures imageFeatures(const ApkFile& apk, size_t n, const FeaturesOptions& options) {
  ImageFeatures image;
  image.name = apk.dexImageName(n);
  image.sha256 = apk.dexImageSha256(n);
  const DexFile& dex = apk.dexImage(n);
  for (uint32_t c = 0; c < dex.classCount(); ++c) {
    const std::string_view descriptor = dex.classDescriptor(c);
    // Classes whose descriptor comes back empty are left out of the list.
    if (!descriptor.empty()) image.classes.push_back(dottedClassName(descriptor));
  }
  if (!options.strings) return image;
  dex.forEachString([&](std::string_view text) {
    // With a limit of 100, a text of 250 bytes keeps its first 100 and records 250 as its size;
    // one of exactly 100 is whole. The kept part is copied, so it does not depend on the view
    // passed in.
    const bool cut = text.size() > options.maxStringBytes;
    image.strings.push_back(
        {std::string(text.substr(0, options.maxStringBytes)), text.size(), cut});
  });
  return image;
}

void readImages(ApkFile& apk, const FeaturesOptions& options, PackageFeatures& out) {
  // Must run before the images are counted. Its result is judged only after the loop, so whatever
  // images did load are still listed.
  const int loaded = apk.loadClassesDex();
  for (size_t n = 0; n < apk.dexImageCount(); ++n) {
    out.images.push_back(imageFeatures(apk, n, options));
  }
  // A package without any DEX is legitimate and gives no problem line.
  if (loaded != kApkOk && loaded != kItemAbsent) out.problems.push_back("no DEX image is readable");
  for (const DexImageReport& image : apk.report().dexImages) {
    if (image.skipReason.has_value()) {
      out.problems.push_back(image.name + " not read: " + image.skipReason->text);
    }
  }
}

// ---- The formats, one formatter each. ----

class FeaturesFormatter {
 public:
  // Formatters are destroyed through a pointer to this base, which needs a virtual destructor.
  virtual ~FeaturesFormatter() = default;
  virtual void package(const PackageFeatures& p, std::ostream& out) = 0;
  // Does nothing by default, as a format that writes each package straight away has nothing left
  // to write.
  virtual void finish(std::ostream&) {}
};

class TextFeatures final : public FeaturesFormatter {
 public:
  void package(const PackageFeatures& p, std::ostream& out) override {
    out << printable(p.path) << ":\n";
    if (p.packageName.has_value()) {
      out << "  PackageName " << printable(*p.packageName) << "\n";
      // The version is written as a range with equal ends, so 42 reads "42-42".
      out << "  ApkVersion " << p.versionCode << "-" << p.versionCode << "\n";
    }
    out << "  ApkSize " << p.size << "\n";
    out << "  PackageSha256 " << p.sha256 << "\n";
    for (const SignerFeature& s : p.signers) {
      const std::string range = sdkRangeText(s.minSdk, s.maxSdk);
      out << "  CertMd5 " << s.certMd5 << " (" << s.scheme << (s.pastSigner ? " past signer" : "")
          << (range.empty() ? "" : " for " + range)
          << (s.verified ? ", verified" : ", not verified")
          << (s.taken ? ", the one the platform takes on SDK " + std::to_string(p.targetSdk) : "")
          << ")\n";
    }
    for (const EntryFeature& e : p.entries) out << "  ZipEntry " << printable(e.rule) << "\n";
    for (const ImageFeatures& image : p.images) printImage(image, out);
    for (const std::string& problem : p.problems) out << "  problem: " << problem << "\n";
  }

 private:
  static void printImage(const ImageFeatures& image, std::ostream& out) {
    out << "  " << image.name << ":\n";
    out << "    DexSha256 " << image.sha256 << "\n";
    for (const std::string& name : image.classes) out << "    class " << printable(name) << "\n";
    for (const StringFeature& s : image.strings) {
      out << "    ConstantString \"" << printable(s.text) << "\"";
      if (s.cut) out << " ... (cut; " << s.bytes << " bytes)";
      out << "\n";
    }
  }
};

// Writes one JSON document per package. Values the package lacks appear as null instead of being
// dropped, so the keys of the top-level object stay the same for each package.
class JsonFeatures final : public FeaturesFormatter {
 public:
  void package(const PackageFeatures& p, std::ostream& out) override {
    ordered_json j{{"path", jsonText(p.path)}};
    j["packageName"] = p.packageName.has_value() ? jsonText(*p.packageName) : ordered_json();
    j["versionCode"] = p.versionCode;
    j["size"] = p.size;
    j["sha256"] = p.sha256;
    j["certMd5"] = p.certMd5.has_value() ? ordered_json(*p.certMd5) : ordered_json();
    j["targetSdk"] = p.targetSdk;
    j["signers"] = ordered_json::array();
    for (const SignerFeature& s : p.signers) {
      // Zero for both bounds means no SDK range and gives null for each, the convention of
      // signerChoiceToJson.
      const bool ranged = s.minSdk != 0 || s.maxSdk != 0;
      j["signers"].push_back({{"scheme", s.scheme},
                              {"certMd5", s.certMd5},
                              {"verified", s.verified},
                              {"pastSigner", s.pastSigner},
                              {"taken", s.taken},
                              {"minSdk", ranged ? ordered_json(s.minSdk) : ordered_json()},
                              {"maxSdk", ranged ? ordered_json(s.maxSdk) : ordered_json()}});
    }
    j["entries"] = ordered_json::array();
    for (const EntryFeature& e : p.entries) {
      j["entries"].push_back({{"name", jsonText(e.name)},
                              {"size", e.size},
                              {"crc", e.crc},
                              {"rule", jsonText(e.rule)}});
    }
    j["dexImages"] = ordered_json::array();
    for (const ImageFeatures& image : p.images) j["dexImages"].push_back(imageJson(image));
    j["problems"] = p.problems;
    out << jsonLine(j) << "\n";
  }

 private:
  static ordered_json imageJson(const ImageFeatures& image) {
    ordered_json j{{"name", image.name}, {"sha256", image.sha256}};
    j["classes"] = ordered_json::array();
    for (const std::string& name : image.classes) j["classes"].push_back(jsonText(name));
    j["strings"] = ordered_json::array();
    for (const StringFeature& s : image.strings) {
      ordered_json text{{"text", jsonText(s.text)}};
      // These two keys appear only on a shortened string; without them the text is complete.
      if (s.cut) {
        text["cut"] = true;
        text["bytes"] = s.bytes;
      }
      j["strings"].push_back(std::move(text));
    }
    return j;
  }
};

// One record per package, of the features that pin it down: its name and version, the
// certificate the platform takes and the digests. Every one holds on the package, so the record
// matches it as written; an analyst keeps the ones worth keeping.
class RuleFeatures final : public FeaturesFormatter {
 public:
  explicit RuleFeatures(int32_t firstId) : nextId_(firstId) {}

  void package(const PackageFeatures& p, std::ostream&) override {
    MalwareRecord record;
    // Ids run on from the first one, and an unreadable package uses none because it never gets
    // here. Starting at 5000 with the second of three paths unreadable gives 5000 and 5001.
    record.id = nextId_++;
    record.category = 3;
    // Without a package name, the first 16 characters of the package digest take its place.
    record.text5 = "Sample." + p.packageName.value_or(p.sha256.substr(0, 16));
    record.text6 = "Written by amscan features from " + p.path;
    if (p.packageName.has_value()) {
      add(PackageName{{*p.packageName}}, record);
      add(ApkVersion{{p.versionCode}, {p.versionCode}}, record);
    }
    if (p.certMd5.has_value()) add(CertMd5{{*p.certMd5}}, record);
    add(PackageSha256{{p.sha256}}, record);
    // The digests of all images go into one rule, and a package with no images gets no such rule.
    DexSha256 images;
    for (const ImageFeatures& image : p.images) images.digests.push_back(image.sha256);
    if (!images.digests.empty()) add(images, record);
    db_.records.push_back(std::move(record));
  }
  void finish(std::ostream& out) override {
    // Written once for all packages, since the records form a single rule file. If no package
    // could be read, the file is still written, with no records.
    out << jsonLine(databaseToJson(db_, 1, kAmfFormatVersion), 2) << "\n";
  }

 private:
  // A rule whose text cannot be written (a name holding '|') is left out.
  static void add(const FeatureRule& rule, MalwareRecord& record) {
    FeatureHeader header;
    header.type = featureType(rule);
    if (encodeFeatureRule(rule, header.blob) == kDbOk) record.features.push_back(header);
  }

  int32_t nextId_;
  // Gathers the records of all packages until finish writes them.
  AmfDatabase db_;
};

std::unique_ptr<FeaturesFormatter> makeFormatter(const FeaturesOptions& options) {
  switch (options.format) {
    case FeaturesFormat::kText:
      return std::make_unique<TextFeatures>();
    case FeaturesFormat::kJson:
      return std::make_unique<JsonFeatures>();
    case FeaturesFormat::kRules:
      return std::make_unique<RuleFeatures>(options.firstId);
  }
  // Reached only for a format value outside the cases above; text is the fallback.
  return std::make_unique<TextFeatures>();
}

}  // namespace

bool readPackageFeatures(const std::string& path, const FeaturesOptions& options,
                         PackageFeatures& out, std::string& error) {
  // Clears whatever a reused object still holds from an earlier package.
  out = PackageFeatures{};
  out.path = path;
  ApkFile apk(options.apk);
  if (apk.open(path) != kApkOk) {
    const std::optional<AnalysisNote>& why = apk.report().readProblem;
    error = why.has_value() ? why->text : "not a zip archive that can be read";
    return false;
  }
  // Failure here is fatal, unlike the later steps, because every format prints the digest or
  // builds a rule from it.
  if (apk.packageSha256(out.sha256) != kApkOk) {
    error = "cannot be read to its end";
    return false;
  }
  out.size = apk.zip().file().size();
  ManifestInfo manifest;
  std::string problem;
  // The strict option is passed inverted. On failure the package name stays empty, and the text
  // and rule formats then leave out both name and version.
  if (readPackageManifest(apk.zip(), !options.apk.strictFormats, manifest, problem)) {
    out.packageName = manifest.packageName;
    out.versionCode = manifest.versionCode;
  } else {
    out.problems.push_back(problem);
  }
  readSigners(apk, out);
  readEntries(apk.zip(), out);
  readImages(apk, options, out);
  return true;
}

int runFeatures(const FeaturesOptions& options, std::ostream& out, std::ostream& err) {
  const std::unique_ptr<FeaturesFormatter> formatter = makeFormatter(options);
  // One unreadable package turns the status into an error for the whole run, while the remaining
  // paths are still processed.
  int status = kExitClean;
  for (const std::string& path : options.paths) {
    PackageFeatures features;
    std::string error;
    if (!readPackageFeatures(path, options, features, error)) {
      err << "amscan: " << printable(path) << ": " << error << "\n";
      status = kExitError;
      continue;
    }
    formatter->package(features, out);
  }
  formatter->finish(out);
  // Buffered output may fail only when flushed, so the stream is checked last and errno read at
  // once. A write failure takes precedence over the status gathered above.
  if (!out.flush()) return reportOutputFailure(errno);
  return status;
}

}  // namespace kiln
