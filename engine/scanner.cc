#include "engine/scanner.h"

#include "database/signature_checks.h"
#include "engine/verdict.h"

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

namespace kiln {

namespace {

// What the choice of the verdict reads of the matching records, in their order: their category and
// priority. The choice is then made over positions 0..n-1 of this list.
std::vector<MalwareRecord> rankingOf(const RecordTable& table, const std::vector<size_t>& matching,
                                     std::vector<size_t>& order) {
  std::vector<MalwareRecord> ranking(matching.size());
  order.resize(matching.size());
  for (size_t k = 0; k < matching.size(); ++k) {
    ranking[k].category = table.category(matching[k]);
    ranking[k].priority = table.priority(matching[k]);
    order[k] = k;
  }
  return ranking;
}

// matchRecord, each rule's test timed into the cost of its kind.
bool matchRecordMeasured(const RecordRules& slots, const ApkKey& request,
                         const ApkFeatures& features, KindCosts& costs) {
  using Clock = std::chrono::steady_clock;
  for (const RuleSlot& slot : slots) {
    const Clock::time_point start = Clock::now();
    const bool held = matchRule(slot, request, features);
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (isFeatureType(slot.type)) {
      KindCost& cost = costs[static_cast<size_t>(slot.type - kFirstFeatureType)];
      ++cost.tested;
      cost.held += held ? 1 : 0;
      cost.nanoseconds += static_cast<uint64_t>(spent.count());
    }
    if (!held) return false;
  }
  return !slots.empty();
}

}  // namespace

Scanner::Scanner(std::string databasePath, ScanOptions options)
    : options_(std::move(options)), path_(std::move(databasePath)) {}

DbLoadResult Scanner::initialize() {
  SignatureCheck signature;
  std::optional<int32_t> dataVersion;
  std::unique_ptr<RecordTable> table;
  try {
    table = std::make_unique<RecordTable>();
  } catch (const std::bad_alloc&) {
    return DbLoadResult(DbLoadError::kNoMemory);
  }
  const DbLoadResult loaded =
      loadCheckedDatabase(path_, options_.passphrase, options_.trustedKeys, signature, dataVersion,
                          [&table](std::string& body) { return decodeRecordTable(body, *table); });
  if (!loaded.ok()) return loaded;
  std::unique_ptr<const RuleIndex> index;
  try {
    index = buildIndex(*table);
  } catch (const std::bad_alloc&) {
    return DbLoadResult(DbLoadError::kNoMemory);
  }
  const MutexLock lock(&databaseMutex_);
  database_.reset();
  records_ = std::move(table);
  index_ = std::move(index);
  return {};
}

void Scanner::useDatabase(AmfDatabase database) {
  auto table = std::make_unique<RecordTable>();
  for (const MalwareRecord& record : database.records) table->append(record);
  std::unique_ptr<const RuleIndex> index = buildIndex(*table);
  database.path = path_;
  const MutexLock lock(&databaseMutex_);
  database_ = std::make_unique<const AmfDatabase>(std::move(database));
  records_ = std::move(table);
  index_ = std::move(index);
}

const RecordTable& Scanner::records() const {
  static const RecordTable kNone;
  return records_ != nullptr ? *records_ : kNone;
}

const AmfDatabase& Scanner::database() const {
  const MutexLock lock(&databaseMutex_);
  if (database_ == nullptr) {
    database_ = std::make_unique<const AmfDatabase>(AmfDatabase{path_, {}, records().records()});
  }
  return *database_;
}

void Scanner::ruleViewsOf(const RecordTable& records, size_t position, RecordRuleViews& rules,
                          RuleFiling& filing) {
  rules.resize(records.featureCount(position));
  for (size_t j = 0; j < rules.size(); ++j) {
    RuleSlotView& slot = rules[j];
    slot.type = records.featureType(position, j);
    slot.rule.reset();
    const std::span<const uint8_t> blob = records.featureBlob(position, j);
    if (decodeFeatureRuleInPlace(slot.type, blob, slot.rule) == kFeatureNotInPlace) {
      RuleSlot decoded{slot.type, std::nullopt};
      (void)decodeFeatureRule(slot.type, blob, decoded.rule);
      if (decoded.rule.has_value()) filing.keep(decoded, slot);
    }
  }
}

std::unique_ptr<const RuleIndex> Scanner::buildIndex(const RecordTable& records) {
  // The rules of one record at a time, their strings viewing the table's arena: the filing keeps
  // their keys and strings.
  RuleFiling filing(records.size());
  RecordRuleViews rules;
  for (size_t c = 0; c < records.size(); ++c) {
    ruleViewsOf(records, c, rules, filing);
    filing.add(rules);
  }
  return std::make_unique<const RuleIndex>(std::move(filing));
}

int Scanner::scanPackage(const ApkKey& request, AvScanResult& result) const {
  return scanPackage(request, result, nullptr, nullptr);
}

int Scanner::scanPackage(const ApkKey& request, AvScanResult& result, ScanReport* report) const {
  return scanPackage(request, result, report, nullptr);
}

int Scanner::scanPackage(const ApkKey& request, AvScanResult& result, ScanReport* report,
                         ScanExplanation* explanation) const {
  return scanPackage(request, nullptr, result, report, explanation);
}

int Scanner::scanPackage(const ApkKey& request, std::unique_ptr<ApkFile> package,
                         AvScanResult& result, ScanReport* report,
                         ScanExplanation* explanation) const {
  ScanReport local;
  ScanReport& seen = report != nullptr ? *report : local;
  seen = ScanReport{};
  try {
    scanWithReport(request, std::move(package), result, seen, explanation);
  } catch (const std::bad_alloc&) {
    // Whatever was found so far is no verdict: the package was not analysed.
    seen.outOfMemory = true;
    result = AvScanResult{};
    result.analysisStatus = kAnalysisOutOfMemory;
    result.analysisReason = "out of memory";  // short enough to need no allocation
    result.apkKey = request;
  }
  return 0;
}

void Scanner::scanWithReport(const ApkKey& request, std::unique_ptr<ApkFile> package,
                             AvScanResult& result, ScanReport& report,
                             ScanExplanation* explanation) const {
  ApkKey working = request;
  ApkFeatures features;
  features.apk = std::move(package);
  // Whether every rule of every record is to be told held or not: then the DEX images are read
  // even when no record could match by them.
  const bool everyRule = explanation != nullptr && explanation->everyRule;
  const bool measure = explanation != nullptr && explanation->measureKinds;
  if (measure) explanation->kindCosts = KindCosts{};
  const std::chrono::steady_clock::time_point start =
      measure ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  gatherFeatures(working, result, features, report.package, everyRule);
  if (measure) {
    explanation->readingNanoseconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                             start)
            .count());
  }
  report.packageOpened = features.apk != nullptr;
  // Where a computed certificate digest came from, for an explanation only.
  std::string signature;
  if (explanation != nullptr && request.certMd5.empty() && !working.certMd5.empty()) {
    signature = signatureSchemeName(report.package.signatureSource);
  }

  const std::vector<size_t> matching =
      matchingRecords(working, features, measure ? &explanation->kindCosts : nullptr);
  if (explanation != nullptr) explainScan(working, features, matching, signature, *explanation);
  result.apkKey = working;
  std::vector<size_t> order;
  const std::vector<MalwareRecord> ranking = rankingOf(records(), matching, order);
  const std::optional<size_t> chosen = chooseVerdict(ranking, order);
  if (chosen.has_value()) {
    fillVerdict(records().recordFields(matching[*chosen]), result);
  } else {
    fillVerdict(MalwareRecord{}, result);
  }
  // The strict reader answers as the first one did, whose verdict had no such fields.
  if (!report.package.strictFormats) {
    result.analysisStatus = analysisStatus(report);
    result.analysisReason = analysisReason(report);
  }
}

void Scanner::gatherFeatures(ApkKey& request, AvScanResult& result, ApkFeatures& features,
                             ApkAnalysisReport& packageReport, bool readDex) const {
  if (features.apk == nullptr) {
    features.apk = std::make_unique<ApkFile>(options_.apk);
    if (features.apk->open(request.apkPath) != kApkOk) {
      packageReport = features.apk->report();  // a limit that refused the archive is named there
      features.apk.reset();
      return;
    }
  }
  if (request.certMd5.empty()) {
    std::string digest;
    if (features.apk->certificateMd5(digest) == kApkOk) {
      request.certMd5 = digest;
      result.apkKey.certMd5 = digest;
      for (const SignerIdentityReport& signer : features.apk->report().signers) {
        if (signer.verified) features.signerDigests.push_back(signer.md5);
      }
    }
  }
  // The strict reader knows no digest kinds: their rules never hold there.
  const bool digests = index_ != nullptr && !options_.apk.strictFormats;
  if (digests && index_->digestsPackage()) {
    (void)features.apk->packageSha256(features.packageSha256);  // none: those rules do not hold
  }
  // A database of certificates and package names only has no use for the DEX images.
  if (!readDex && index_ != nullptr && !index_->needsDex(request, features)) {
    features.apk->noteDexNotNeeded();
  } else if (features.apk->loadClassesDex() == kApkOk) {
    if (index_ != nullptr) {
      index_->collectClassHits(features);
      index_->collectConstantHits(features);
    }
    if (digests && index_->digestsDex()) digestImages(features);
  }
  packageReport = features.apk->report();
}

void Scanner::digestImages(ApkFeatures& features) {
  const ApkFile& apk = *features.apk;
  for (size_t n = 0; n < apk.dexImageCount(); ++n) {
    features.dexSha256.push_back({apk.dexImageName(n), apk.dexImageSha256(n)});
  }
}

std::vector<size_t> Scanner::matchingRecords(const ApkKey& request, const ApkFeatures& features,
                                             KindCosts* costs) const {
  std::vector<size_t> matching;
  if (index_ == nullptr) return matching;
  RecordRules rules;
  for (const uint32_t c : index_->candidates(request, features)) {
    rulesOf(records(), c, rules);
    const bool matched = costs != nullptr ? matchRecordMeasured(rules, request, features, *costs)
                                          : matchRecord(rules, request, features);
    if (matched) matching.push_back(c);
  }
  return matching;
}

// Only when asked: the evidence of every matching record, and with everyRule whether each rule
// of every record held.
void Scanner::explainScan(const ApkKey& request, const ApkFeatures& features,
                          const std::vector<size_t>& matching, const std::string& signature,
                          ScanExplanation& explanation) const {
  explanation.matches.clear();
  explanation.ruleHolds.clear();
  explanation.certificateFromPackage = !signature.empty();
  std::vector<size_t> order;
  const std::vector<MalwareRecord> ranking = rankingOf(records(), matching, order);
  for (const size_t k : verdictOrder(ranking, order)) {
    const size_t position = matching[k];
    RecordMatch match{position,
                      records().id(position),
                      records().category(position),
                      records().priority(position),
                      {}};
    RecordRules slots;
    rulesOf(records(), position, slots);
    for (size_t j = 0; j < slots.size(); ++j) {
      match.features.push_back(explainRule(slots[j], j, request, features, signature));
    }
    explanation.matches.push_back(std::move(match));
  }
  if (!explanation.everyRule) return;
  explanation.ruleHolds.resize(records().size());
  RecordRules rules;
  for (size_t c = 0; c < records().size(); ++c) {
    rulesOf(records(), c, rules);
    for (const RuleSlot& slot : rules) {
      explanation.ruleHolds[c].push_back(matchRule(slot, request, features));
    }
  }
}

}  // namespace kiln
