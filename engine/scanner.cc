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

int Scanner::initialize() {
  SignatureCheck signature;
  std::optional<int32_t> dataVersion;
  const int loaded = loadCheckedDatabase(database_, options_.passphrase, options_.trustedKeys,
                                         signature, dataVersion);
  if (loaded != kDbOk) return loaded;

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

  recordRules_ = std::move(rules);
  lists_ = std::move(lists);
  return kDbOk;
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
  if (features.apk->loadClassesDex() == kApkOk) {
    collectClassHits(features, lists_.classPrefixes, lists_.classSuffixes);
    collectConstantHits(features, lists_.constantStrings);
  }
  packageReport = features.apk->report();
}

std::vector<size_t> Scanner::matchingRecords(const ApkKey& request,
                                             const ApkFeatures& features) const {
  std::vector<size_t> matching;
  for (size_t c = 0; c < recordRules_.size(); ++c) {
    const RecordRules& slots = recordRules_[c];
    bool all = !slots.empty();
    for (const RuleSlot& slot : slots) {
      if (!matchRule(slot, request, features)) {
        all = false;
        break;
      }
    }
    if (all) matching.push_back(c);
  }
  return matching;
}

}  // namespace kiln
