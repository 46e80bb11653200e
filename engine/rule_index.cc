#include "engine/rule_index.h"

#include "base/ascii.h"
#include "engine/class_merge.h"

#include <algorithm>
#include <bit>
#include <new>
#include <type_traits>
#include <utility>

namespace kiln {
namespace {

// The kinds of key a record can be filed under, in the order one is preferred to another: the
// earlier kinds pick out fewer packages.
enum class KeyKind {
  kPackageName,
  kCertificate,
  kZipEntry,
  kConstant,
  kSize,
  kSuffix,
  kPrefix,
  kAnySuffix,  // any class suffix hit at all
  kNone,       // no key: tested in every scan
  kNever,      // the rule can never hold
};

std::string_view beforeZero(std::string_view text) { return text.substr(0, text.find('\0')); }

// The key of a digest as the scan compares digests: a C string, ignoring ASCII case.
std::string digestKey(std::string_view digest) {
  std::string key(beforeZero(digest));
  std::transform(key.begin(), key.end(), key.begin(), asciiLower);
  return key;
}

bool anyNonEmpty(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return !t.empty(); });
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

KeyKind keyKindOf(const FeatureRule& rule) {
  return std::visit(
      Overloaded{
          [](const PackageName& r) {
            return r.names.empty() ? KeyKind::kNever : KeyKind::kPackageName;
          },
          [](const CertMd5& r) {
            return r.digests.empty() ? KeyKind::kNever : KeyKind::kCertificate;
          },
          [](const ApkSize& r) { return r.sizes.empty() ? KeyKind::kNever : KeyKind::kSize; },
          [](const ClassPrefix& r) {
            return r.prefixes.empty() ? KeyKind::kNever : KeyKind::kPrefix;
          },
          // An empty suffix is never a hit.
          [](const ClassSuffix& r) {
            return anyNonEmpty(r.suffixes) ? KeyKind::kSuffix : KeyKind::kNever;
          },
          // The zip reader looks a name up as a C string; an empty one is left to every scan.
          [](const ZipEntry& r) {
            return beforeZero(r.entryName).empty() ? KeyKind::kNone : KeyKind::kZipEntry;
          },
          [](const ConstantString& r) {
            return r.strings.empty() ? KeyKind::kNever : KeyKind::kConstant;
          },
          [](const ApkVersion& r) {
            return r.lows.empty() || r.lows.size() != r.highs.size() ? KeyKind::kNever
                                                                     : KeyKind::kNone;
          },
          // A count of at most 0 holds whenever some suffix was found; a higher one needs one of
          // its own non-empty suffixes among them.
          [](const MinClassSuffix& r) {
            if (r.minCount <= 0) return KeyKind::kAnySuffix;
            return anyNonEmpty(r.suffixes) ? KeyKind::kSuffix : KeyKind::kNever;
          },
      },
      rule);
}

KeyKind keyKindOf(const RuleSlot& slot) {
  if (!slot.rule.has_value() || !isFeatureType(slot.type) || featureType(*slot.rule) != slot.type) {
    return KeyKind::kNever;
  }
  return keyKindOf(*slot.rule);
}

// The slot a record is filed under, or nullptr with `kind` kNone (every scan) or kNever (none).
const RuleSlot* chooseSlot(const RecordRules& slots, KeyKind& kind) {
  kind = slots.empty() ? KeyKind::kNever : KeyKind::kNone;
  const RuleSlot* chosen = nullptr;
  for (const RuleSlot& slot : slots) {
    const KeyKind k = keyKindOf(slot);
    if (k == KeyKind::kNever) {
      kind = KeyKind::kNever;
      return nullptr;
    }
    if (k < kind) {
      kind = k;
      chosen = &slot;
    }
  }
  return chosen;
}

using KeyRecord = std::pair<uint32_t, uint32_t>;  // key id, record position

template <class List, class Less>
uint32_t positionIn(const List& list, std::string_view text, Less less) {
  const auto it = std::lower_bound(list.begin(), list.end(), text, less);
  if (it == list.end() || std::string_view(*it) != text) return StringTable::kAbsent;
  return static_cast<uint32_t>(it - list.begin());
}

uint32_t prefixPosition(const std::vector<std::string>& prefixes, std::string_view text) {
  return positionIn(prefixes, text, [](const std::string& a, std::string_view b) {
    return std::string_view(a) < b;
  });
}

uint32_t suffixPosition(const std::vector<std::string>& suffixes, std::string_view text) {
  return positionIn(suffixes, text,
                    [](const std::string& a, std::string_view b) { return reversedLess(a, b); });
}

}  // namespace

void RuleIndex::Postings::appendTo(uint32_t key, std::vector<uint32_t>& out) const {
  if (offsets.empty() || key >= offsets.size() - 1) return;
  out.insert(out.end(), records.begin() + offsets[key], records.begin() + offsets[key + 1]);
}

// Turns the filed keys into tables and postings.
struct RuleIndex::Builder {
  std::vector<KeyRecord> prefixes, suffixes, constants;
  // Records with a string missing from the lists (none, when the lists come from the same rules)
  // are left to every scan.
  std::vector<uint32_t> unfiled;

  void add(std::vector<KeyRecord>& pairs, uint32_t key, uint32_t record) {
    if (key == StringTable::kAbsent) {
      unfiled.push_back(record);
    } else {
      pairs.emplace_back(key, record);
    }
  }

  static Postings postingsOf(std::vector<KeyRecord>& pairs, size_t keyCount) {
    Postings p;
    p.offsets.assign(keyCount + 1, 0);
    for (const KeyRecord& kr : pairs) ++p.offsets[kr.first + 1];
    for (size_t k = 0; k < keyCount; ++k) p.offsets[k + 1] += p.offsets[k];
    p.records.resize(pairs.size());
    std::vector<uint32_t> next(p.offsets.begin(), p.offsets.end() - 1);
    for (const KeyRecord& kr : pairs) p.records[next[kr.first]++] = kr.second;
    return p;
  }

  // Distinct strings get ids in first-seen order.
  static StringKeys stringKeysOf(const std::vector<std::pair<std::string_view, uint32_t>>& pairs) {
    StringKeys keys;
    std::vector<KeyRecord> keyed;
    keyed.reserve(pairs.size());
    for (const auto& [text, record] : pairs) keyed.emplace_back(keys.table.insert(text), record);
    keys.postings = postingsOf(keyed, keys.table.size());
    return keys;
  }

  // The keys of `filed` as views into `arena`, for stringKeysOf.
  static StringKeys stringKeysOf(const std::vector<RuleFiling::Keyed>& filed,
                                 std::string_view arena) {
    std::vector<std::pair<std::string_view, uint32_t>> pairs;
    pairs.reserve(filed.size());
    for (const RuleFiling::Keyed& k : filed) pairs.emplace_back(textOf(k, arena), k.record);
    return stringKeysOf(pairs);
  }

  static std::string_view textOf(const RuleFiling::Keyed& k, std::string_view arena) {
    return arena.substr(k.offset, k.length);
  }
};

// The texts come from the rules of one database, whose body holds less than 2 GiB.
RuleFiling::Keyed RuleFiling::store(std::string& to, std::string_view text, uint32_t record) {
  if (text.size() > UINT32_MAX - to.size()) throw std::bad_alloc();
  const Keyed keyed{static_cast<uint32_t>(to.size()), static_cast<uint32_t>(text.size()), record};
  to.append(text);
  return keyed;
}

void RuleFiling::add(const RecordRules& rules) {
  const auto record = static_cast<uint32_t>(usesDex_.size());
  usesDex_.push_back(std::any_of(rules.begin(), rules.end(), [](const RuleSlot& s) {
    return s.type == ClassPrefix::kType || s.type == ClassSuffix::kType ||
           s.type == ConstantString::kType || s.type == MinClassSuffix::kType;
  }));
  KeyKind kind = KeyKind::kNone;
  const RuleSlot* slot = chooseSlot(rules, kind);
  if (kind == KeyKind::kNever) return;
  if (slot == nullptr) {
    always_.push_back(record);
    return;
  }
  std::visit(Overloaded{
                 [&](const PackageName& r) {
                   for (const std::string& name : r.names) {
                     packageNames_.push_back(store(arena_, name, record));
                   }
                 },
                 [&](const CertMd5& r) {
                   for (const std::string& digest : r.digests) {
                     digests_.push_back(store(arena_, digestKey(digest), record));
                   }
                 },
                 [&](const ApkSize& r) {
                   for (const int32_t size : r.sizes) sizes_.emplace_back(size, record);
                 },
                 [&](const ClassPrefix& r) {
                   for (const std::string& prefix : r.prefixes) {
                     prefixes_.push_back(store(texts_, prefix, record));
                   }
                 },
                 [&](const ClassSuffix& r) {
                   for (const std::string& suffix : r.suffixes) {
                     if (!suffix.empty()) suffixes_.push_back(store(texts_, suffix, record));
                   }
                 },
                 [&](const ZipEntry& r) {
                   zipEntries_.push_back(store(arena_, beforeZero(r.entryName), record));
                 },
                 [&](const ConstantString& r) {
                   for (const std::string& text : r.strings) {
                     constants_.push_back(store(texts_, text, record));
                   }
                 },
                 [&](const ApkVersion&) { always_.push_back(record); },
                 [&](const MinClassSuffix& r) {
                   if (r.minCount <= 0) {
                     onAnySuffix_.push_back(record);
                     return;
                   }
                   for (const std::string& suffix : r.suffixes) {
                     if (!suffix.empty()) suffixes_.push_back(store(texts_, suffix, record));
                   }
                 },
             },
             *slot->rule);
}

namespace {

RuleFiling fileAll(const std::vector<RecordRules>& records) {
  RuleFiling filing(records.size());
  for (const RecordRules& rules : records) filing.add(rules);
  return filing;
}

}  // namespace

RuleIndex::RuleIndex(const std::vector<RecordRules>& records, const FeatureStringLists& lists)
    : RuleIndex(fileAll(records), lists) {}

RuleIndex::RuleIndex(RuleFiling filing, const FeatureStringLists& lists) : lists_(&lists) {
  indexPrefixes(lists.classPrefixes);
  indexSuffixes(lists.classSuffixes);
  indexConstants(lists.constantStrings);

  // The views into arena_ are taken once it has moved here.
  arena_ = std::move(filing.arena_);
  byPackageName_ = Builder::stringKeysOf(filing.packageNames_, arena_);
  byZipEntry_ = Builder::stringKeysOf(filing.zipEntries_, arena_);
  byCertificate_ = Builder::stringKeysOf(filing.digests_, arena_);

  std::vector<KeyRecord> sized;
  for (const auto& [size, record] : filing.sizes_) sizes_.push_back(size);
  std::sort(sizes_.begin(), sizes_.end());
  sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
  for (const auto& [size, record] : filing.sizes_) {
    const auto id = std::lower_bound(sizes_.begin(), sizes_.end(), size) - sizes_.begin();
    sized.emplace_back(static_cast<uint32_t>(id), record);
  }
  bySize_ = Builder::postingsOf(sized, sizes_.size());

  Builder b;
  const std::string_view texts = filing.texts_;
  for (const RuleFiling::Keyed& k : filing.prefixes_) {
    b.add(b.prefixes, prefixPosition(lists.classPrefixes, Builder::textOf(k, texts)), k.record);
  }
  for (const RuleFiling::Keyed& k : filing.suffixes_) {
    b.add(b.suffixes, suffixPosition(lists.classSuffixes, Builder::textOf(k, texts)), k.record);
  }
  for (const RuleFiling::Keyed& k : filing.constants_) {
    b.add(b.constants, constants_.find(Builder::textOf(k, texts)), k.record);
  }
  byPrefix_ = Builder::postingsOf(b.prefixes, lists.classPrefixes.size());
  bySuffix_ = Builder::postingsOf(b.suffixes, lists.classSuffixes.size());
  byConstant_ = Builder::postingsOf(b.constants, constants_.size());

  onAnySuffix_ = std::move(filing.onAnySuffix_);
  usesDex_ = std::move(filing.usesDex_);
  always_ = std::move(filing.always_);
  always_.insert(always_.end(), b.unfiled.begin(), b.unfiled.end());
  std::sort(always_.begin(), always_.end());
  always_.erase(std::unique(always_.begin(), always_.end()), always_.end());
  dexKeyed_ = !byPrefix_.records.empty() || !bySuffix_.records.empty() ||
              !byConstant_.records.empty() || !onAnySuffix_.empty();
}

bool RuleIndex::needsDex(const ApkKey& request, const ApkFeatures& features) const {
  if (dexKeyed_) return true;
  const std::vector<uint32_t> found = candidates(request, features);
  return std::any_of(found.begin(), found.end(), [&](uint32_t c) { return usesDex_[c] != 0; });
}

void RuleIndex::indexPrefixes(const std::vector<std::string>& prefixes) {
  std::vector<std::pair<std::string_view, uint32_t>> plain;
  std::vector<std::pair<std::string_view, uint32_t>> endingInZero;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    const std::string_view prefix = prefixes[i];
    auto& kind = prefix.find('\0') == std::string_view::npos ? plain : endingInZero;
    kind.emplace_back(beforeZero(prefix), static_cast<uint32_t>(i));
  }
  prefixesByLength_ = AffixTable(plain, false);
  prefixesEndingInZero_ = Builder::stringKeysOf(endingInZero);
}

void RuleIndex::indexSuffixes(const std::vector<std::string>& suffixes) {
  std::vector<std::pair<std::string_view, uint32_t>> byLength;
  for (size_t i = 0; i < suffixes.size(); ++i) {
    if (!suffixes[i].empty()) byLength.emplace_back(suffixes[i], static_cast<uint32_t>(i));
  }
  suffixesByLength_ = AffixTable(byLength, true);
}

void RuleIndex::indexConstants(const std::vector<std::string>& constants) {
  for (const std::string& text : constants) constants_.insert(text);
}

void RuleIndex::collectClassHits(ApkFeatures& features) const {
  if (features.apk == nullptr) return;
  ClassNameList names;
  if (features.apk->classNames(names) != kApkOk) return;
  addClassHits(
      names.size(), [&](size_t i) { return names[i]; }, features);
}

void RuleIndex::addClassHits(std::vector<std::string> names, ApkFeatures& features) const {
  addClassHits(
      names.size(), [&](size_t i) { return std::string_view(names[i]); }, features);
}

namespace {

void sortUnique(std::vector<uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

template <class NameAt>
void RuleIndex::addClassHits(size_t count, NameAt nameAt, ApkFeatures& features) const {
  if (count == 0) return;
  std::vector<uint32_t> prefixes, suffixes;
  // The merge compares as strncmp does: a name ends at its first zero byte, and the empty prefix
  // (first in byte order) begins every name.
  if (!lists_->classPrefixes.empty() && lists_->classPrefixes.front().empty()) {
    prefixes.push_back(0);
  }
  const bool zeros = !prefixesEndingInZero_.table.empty();
  size_t distinct = 0;  // hits after the last sortUnique: many names may share one key
  for (size_t i = 0; i < count; ++i) {
    const std::string_view name = nameAt(i);
    const std::string_view cut = beforeZero(name);
    prefixesByLength_.find(cut, prefixes);
    if (zeros) {
      prefixesEndingInZero_.postings.appendTo(prefixesEndingInZero_.table.find(cut), prefixes);
    }
    suffixesByLength_.find(name, suffixes);
    if (prefixes.size() + suffixes.size() > 2 * distinct + 64) {
      sortUnique(prefixes);
      sortUnique(suffixes);
      distinct = prefixes.size() + suffixes.size();
    }
  }
  sortUnique(prefixes);
  sortUnique(suffixes);
  for (const uint32_t p : prefixes) features.prefixHits.insert(lists_->classPrefixes[p]);
  for (const uint32_t p : suffixes) features.suffixHits.insert(lists_->classSuffixes[p]);
}

// The ids of the constants that a lower-bound search in the table as stored finds. Each string
// of the table is looked up once; a constant found there is then searched for as stored, since
// only a table in byte order is sure to find each of its strings, and a constant the table does
// not hold is never found. Few constants against a large table take one search each instead.
void RuleIndex::foundInImage(const DexFile& dex, std::vector<uint32_t>& ids) const {
  const uint32_t count = dex.stringCount();
  if (count == 0) return;
  // A step of a search costs some four strings of the walk: a jump to anywhere in the table.
  if (4 * constants_.size() * static_cast<size_t>(std::bit_width(count)) <= count) {
    for (uint32_t id = 0; id < constants_.size(); ++id) {
      if (dex.findsString(constants_.key(id))) ids.push_back(id);
    }
    return;
  }
  std::vector<uint32_t> held;
  const char* imageEnd = reinterpret_cast<const char*>(dex.image().data()) + dex.image().size();
  const StringTable::StartFilter starts = constants_.startFilter();
  dex.forEachStringStarting([starts](uint64_t word) { return starts.mayStartWith(word); },
                            [&](std::string_view text) {
                              const uint32_t id = constants_.findWithin(text, imageEnd);
                              if (id != StringTable::kAbsent) held.push_back(id);
                            });
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  for (const uint32_t id : held) {
    if (dex.findsString(constants_.key(id))) ids.push_back(id);
  }
}

void RuleIndex::collectConstantHits(ApkFeatures& features) const {
  if (features.apk == nullptr || constants_.empty()) return;
  const ApkFile& apk = *features.apk;
  std::vector<uint32_t> ids;
  for (size_t n = 0; n < apk.dexImageCount(); ++n) foundInImage(apk.dexImage(n), ids);
  for (const uint32_t id : ids) features.constantHits.emplace(constants_.key(id));
}

void RuleIndex::appendZipCandidates(const ApkFile& apk, std::vector<uint32_t>& out) const {
  // Every slot of the reader's table; a name the reader finds is in one of them.
  const ZipReader& zip = apk.zip();
  for (int32_t slot = 0; slot < zip.hashSize(); ++slot) {
    const std::string_view name = zip.entryName(slot + kZipHandleBase);
    if (name.empty()) continue;
    byZipEntry_.postings.appendTo(byZipEntry_.table.find(name), out);
  }
}

std::vector<uint32_t> RuleIndex::candidates(const ApkKey& request,
                                            const ApkFeatures& features) const {
  std::vector<uint32_t> out;
  if (!byPackageName_.table.empty()) {
    byPackageName_.postings.appendTo(byPackageName_.table.find(request.packageName), out);
  }
  if (!byCertificate_.table.empty()) {
    byCertificate_.postings.appendTo(byCertificate_.table.find(digestKey(request.certMd5)), out);
    // Every certificate that signs the package counts, not only the one the request names.
    for (const std::string& digest : features.signerDigests) {
      byCertificate_.postings.appendTo(byCertificate_.table.find(digestKey(digest)), out);
    }
  }
  if (const auto it = std::lower_bound(sizes_.begin(), sizes_.end(), request.apkSize);
      it != sizes_.end() && *it == request.apkSize) {
    bySize_.appendTo(static_cast<uint32_t>(it - sizes_.begin()), out);
  }
  if (features.apk != nullptr && !byZipEntry_.table.empty())
    appendZipCandidates(*features.apk, out);
  for (const std::string& prefix : features.prefixHits) {
    byPrefix_.appendTo(prefixPosition(lists_->classPrefixes, prefix), out);
  }
  for (const std::string& suffix : features.suffixHits) {
    bySuffix_.appendTo(suffixPosition(lists_->classSuffixes, suffix), out);
  }
  for (const std::string& text : features.constantHits) {
    byConstant_.appendTo(constants_.find(text), out);
  }
  if (!features.suffixHits.empty()) out.insert(out.end(), onAnySuffix_.begin(), onAnySuffix_.end());
  out.insert(out.end(), always_.begin(), always_.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kiln
