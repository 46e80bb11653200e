#include "engine/scanner.h"

#include "database/signature_checks.h"
#include "engine/class_merge.h"
#include "engine/verdict.h"

#include <memory>
#include <optional>
#include <utility>

namespace kiln {

Scanner::Scanner(std::string databasePath, ScanOptions options) : options_(std::move(options)) {
  database_.path = std::move(databasePath);
}

DbLoadResult Scanner::initialize() {
  SignatureCheck signature;
  std::optional<int32_t> dataVersion;
  const DbLoadResult loaded = loadCheckedDatabase(database_, options_.passphrase,
                                                  options_.trustedKeys, signature, dataVersion);
  if (!loaded.ok()) return loaded;

  FeatureStringLists lists;
  std::vector<RecordRules> rules(database_.records.size());
  for (size_t c = 0; c < rules.size(); ++c) {
    const std::vector<FeatureHeader>& headers = database_.records[c].features;
    rules[c].resize(headers.size());
    for (size_t j = 0; j < headers.size(); ++j) {
      // A header that does not decode, or names no feature kind, keeps an empty rule and so
      // never matches; the other headers and records are unaffected.
      std::optional<FeatureRule> rule;
      (void)decodeFeatureHeader(lists, headers[j].type, headers[j].blob, rule);
      rules[c][j] = RuleSlot{headers[j].type, std::move(rule)};
    }
  }
  sortUniqueByBytes(lists.classPrefixes);
  sortUniqueReversed(lists.classSuffixes);

  index_.reset();  // it refers to the rules and lists replaced below
  recordRules_ = std::move(rules);
  lists_ = std::move(lists);
  index_ = std::make_unique<const RuleIndex>(recordRules_, lists_);
  return {};
}

int Scanner::scanPackage(const ApkKey& request, AvScanResult& result) const {
  return scanPackage(request, result, nullptr);
}

int Scanner::scanPackage(const ApkKey& request, AvScanResult& result, ScanReport* report) const {
  ApkKey working = request;
  ApkFeatures features;
  ApkAnalysisReport packageReport;
  gatherFeatures(working, result, features, packageReport);
  if (report != nullptr) {
    report->packageOpened = features.apk != nullptr;
    report->package = std::move(packageReport);
  }

  const std::vector<size_t> matching = matchingRecords(working, features);
  result.apkKey = working;
  const std::optional<size_t> chosen = chooseVerdict(database_.records, matching);
  if (chosen.has_value()) {
    fillVerdict(database_.records[*chosen], result);
  } else {
    fillVerdict(MalwareRecord{}, result);
  }
  return 0;
}

void Scanner::gatherFeatures(ApkKey& request, AvScanResult& result, ApkFeatures& features,
                             ApkAnalysisReport& packageReport) const {
  features.apk = std::make_unique<ApkFile>(options_.apk);
  if (features.apk->open(request.apkPath) != kApkOk) {
    packageReport = features.apk->report();  // a limit that refused the archive is named there
    features.apk.reset();
    return;
  }
  if (request.certMd5.empty()) {
    std::string digest;
    if (features.apk->certificateMd5(digest) == kApkOk) {
      request.certMd5 = digest;
      result.apkKey.certMd5 = digest;
    }
  }
  // A database of certificates and package names only has no use for the DEX images.
  if (index_ != nullptr && !index_->needsDex(request, features)) {
    features.apk->noteDexNotNeeded();
  } else if (features.apk->loadClassesDex() == kApkOk) {
    if (index_ != nullptr) {
      index_->collectClassHits(features);
      index_->collectConstantHits(features);
    }
  }
  packageReport = features.apk->report();
}

std::vector<size_t> Scanner::matchingRecords(const ApkKey& request,
                                             const ApkFeatures& features) const {
  std::vector<size_t> matching;
  if (index_ == nullptr) return matching;
  for (const uint32_t c : index_->candidates(request, features)) {
    if (matchRecord(recordRules_[c], request, features)) matching.push_back(c);
  }
  return matching;
}

}  // namespace kiln
