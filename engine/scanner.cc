#include "engine/scanner.h"

#include "base/unique_fd.h"
#include "database/signature_checks.h"
#include "engine/index_cache.h"
#include "engine/verdict.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The numbers in order count within ranking, not within the table. With matching {4, 9} order
  // becomes {0, 1}, and a choice of 1 leads back to record 9 through matching[1].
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

enum class SignatureHeld { kHolds, kRefused, kFileChanged };

// Whether the signature file of the database at `path` checks out over its bytes (mapped for the
// check, and unmapped after); kFileChanged when the file is no longer the one of `state`.
SignatureHeld signatureHolds(const std::string& path, const DatabaseFileState& state,
                             const TrustedKeys& trusted, SignatureCheck& check) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size != state.size ||
      info.st_ino != state.inode || info.st_dev != state.device || info.st_size <= 0 ||
      static_cast<uint64_t>(info.st_size) > SIZE_MAX) {
    return SignatureHeld::kFileChanged;
  }
  const auto size = static_cast<size_t>(info.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (at == MAP_FAILED) return SignatureHeld::kFileChanged;
  check = checkDatabaseSignature(trusted, path, {static_cast<const uint8_t*>(at), size});
  ::munmap(at, size);
  return check.code == kSignatureValid ? SignatureHeld::kHolds : SignatureHeld::kRefused;
}

}  // namespace

Scanner::Scanner(std::string databasePath, ScanOptions options)
    : options_(std::move(options)), path_(std::move(databasePath)) {}

DbLoadResult Scanner::loadAndBuild(std::unique_ptr<RecordTable>& table,
                                   std::unique_ptr<const RuleIndex>& index) const {
  SignatureCheck signature;
  std::optional<int32_t> dataVersion;
  try {
    table = std::make_unique<RecordTable>();
  } catch (const std::bad_alloc&) {
    return DbLoadResult(DbLoadError::kNoMemory);
  }
  RecordTable& filled = *table;
  const DbLoadResult loaded =
      loadCheckedDatabase(path_, options_.passphrase, options_.trustedKeys, signature, dataVersion,
                          [&filled](std::string& body) { return decodeRecordTable(body, filled); });
  if (!loaded.ok()) return loaded;
  try {
    index = buildIndex(*table);
  } catch (const std::bad_alloc&) {
    return DbLoadResult(DbLoadError::kNoMemory);
  }
  return {};
}

DbLoadResult Scanner::initialize() {
  if (!options_.indexCacheDirectory.empty()) {
    try {
      return initializeCached();
    } catch (const std::bad_alloc&) {  // a path or a name of the cache
      return DbLoadResult(DbLoadError::kNoMemory);
    }
  }
  std::unique_ptr<RecordTable> table;
  std::unique_ptr<const RuleIndex> index;
  const DbLoadResult loaded = loadAndBuild(table, index);
  if (!loaded.ok()) return loaded;
  return take(std::move(table), std::move(index));
}

DbLoadResult Scanner::take(std::unique_ptr<RecordTable> table,
                           std::unique_ptr<const RuleIndex> index) {
  std::shared_ptr<const RecordTable> records;
  std::shared_ptr<const RuleIndex> shared;
  try {
    records = std::move(table);
    shared = std::move(index);
  } catch (const std::bad_alloc&) {
    return DbLoadResult(DbLoadError::kNoMemory);
  }
  const MutexLock lock(&databaseMutex_);
  database_.reset();
  records_ = std::move(records);
  index_ = std::move(shared);
  fromCache_ = false;
  return {};
}

// The database's bytes are digested first (a cache binds them, and a digest costs less than
// deciphering); the cache is written only when the file was not changed during the load.
DbLoadResult Scanner::initializeCached() {
  DatabaseFileState before;
  Sha256Digest digest{};
  const bool bound = prepareCacheDirectory(options_.indexCacheDirectory) &&
                     digestDatabaseFile(path_, before, digest);
  const Sha256Digest binding = indexCacheBinding(digest, options_.passphrase);
  const std::string cachePath = indexCachePath(options_.indexCacheDirectory, path_);
  if (bound) {
    CacheMiss miss = CacheMiss::kNone;
    std::unique_ptr<MappedIndex> found = readIndexCache(cachePath, binding, miss);
    std::shared_ptr<MappedIndex> mapped;
    try {
      mapped = std::move(found);
    } catch (const std::bad_alloc&) {
      return DbLoadResult(DbLoadError::kNoMemory);
    }
    // Under required keys the signature is checked as a load would, over the very bytes bound.
    if (mapped && options_.trustedKeys.required) {
      SignatureCheck check;
      const SignatureHeld held = signatureHolds(path_, before, options_.trustedKeys, check);
      if (held == SignatureHeld::kRefused) return DbLoadResult(DbLoadError::kSignatureRefused);
      if (held == SignatureHeld::kFileChanged) mapped.reset();  // loaded anew below
    }
    if (mapped) {
      const MutexLock lock(&databaseMutex_);
      database_.reset();
      records_ = std::shared_ptr<const RecordTable>(mapped, &mapped->records);
      index_ = std::shared_ptr<const RuleIndex>(mapped, &mapped->index);
      fromCache_ = true;
      return {};
    }
  }
  std::unique_ptr<RecordTable> table;
  std::unique_ptr<const RuleIndex> index;
  const DbLoadResult loaded = loadAndBuild(table, index);
  if (!loaded.ok()) return loaded;
  DatabaseFileState after;
  if (bound && databaseFileState(path_, after) && after == before) {
    (void)writeIndexCache(cachePath, *table, *index, binding);  // a cache not written is no fault
  }
  return take(std::move(table), std::move(index));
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
  fromCache_ = false;
}

const RecordTable& Scanner::records() const {
  // A static local is constructed once, even with several threads calling, and gives callers
  // before the first load an empty table whose reference stays valid.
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
  thread_local std::vector<RecordTable::FeatureSpan> features;
  records.features(position, features);
  rules.resize(features.size());
  for (size_t j = 0; j < rules.size(); ++j) {
    RuleSlotView& slot = rules[j];
    slot.type = features[j].type;
    slot.rule.reset();
    const std::span<const uint8_t> blob = features[j].blob;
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
    // add receives no position, so the records must be filed in table order, those without rules
    // included. matchingRecords uses the candidates' numbers as table positions.
    filing.add(rules);
  }
  return std::make_unique<const RuleIndex>(std::move(filing));
}

// All the overloads end in the one that takes a package, so running out of memory is handled in a
// single place.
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
  // The scan needs a report even when the caller wants none, because the analysis status is worked
  // out from it.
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
    // Copying the request may allocate and throw again; that exception leaves the handler and
    // reaches the caller.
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
  if (explanation != nullptr) {
    explainScan(working, features, matching, signature, *explanation);
    const ApkAnalysisReport& apk = report.package;
    explanation->signer.reset();
    if (!signature.empty() && !apk.signers.empty()) {
      explanation->signer =
          ScanExplanation::SignerChoice{apk.signatureSource, apk.targetSdk,
                                        apk.signers.front().minSdk, apk.signers.front().maxSdk};
    }
  }
  if (features.deadline.passed()) {
    giveUpLate(working, report, result, explanation);
    return;
  }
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

// A scan cut short is no verdict: what it did not read might have decided it.
void Scanner::giveUpLate(const ApkKey& request, ScanReport& report, AvScanResult& result,
                         ScanExplanation* explanation) {
  report.timeLimitReached = true;
  result = AvScanResult{};
  result.apkKey = request;
  result.analysisStatus = analysisStatus(report);
  result.analysisReason = analysisReason(report);
  if (explanation != nullptr) {
    explanation->matches.clear();
    explanation->ruleHolds.clear();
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
  features.deadline = features.apk->deadline();
  if (request.certMd5.empty()) {
    std::string digest;
    if (features.apk->certificateMd5(digest) == kApkOk) {
      request.certMd5 = digest;
      result.apkKey.certMd5 = digest;
    }
    // Every verified signer is an identity of the package, also when none is taken for the
    // target SDK (a scheme it does not verify, or a device of it refuses the package).
    for (const SignerIdentityReport& signer : features.apk->report().signers) {
      if (signer.verified) features.signerDigests.push_back(signer.md5);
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
  for (size_t n = 0; n < apk.dexImageCount() && !features.deadline.passed(); ++n) {
    features.dexSha256.push_back({apk.dexImageName(n), apk.dexImageSha256(n)});
  }
}

std::vector<size_t> Scanner::matchingRecords(const ApkKey& request, const ApkFeatures& features,
                                             KindCosts* costs) const {
  std::vector<size_t> matching;
  if (index_ == nullptr) return matching;
  RecordRules rules;
  DeadlineProbe late(features.deadline);
  for (const uint32_t c : index_->candidates(request, features)) {
    if (late.passed()) break;
    if (c >= records().size()) continue;  // only from a damaged cache file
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
  DeadlineProbe late(features.deadline);
  for (size_t c = 0; c < records().size() && !late.passed(); ++c) {
    rulesOf(records(), c, rules);
    for (const RuleSlot& slot : rules) {
      explanation.ruleHolds[c].push_back(matchRule(slot, request, features));
    }
  }
}

}  // namespace kiln
