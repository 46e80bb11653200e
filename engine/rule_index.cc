#include "engine/rule_index.h"

#include "base/ascii.h"
#include "engine/feature_kind.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kiln {
namespace {

using kind_detail::beforeZero;

// The key of a digest as the scan compares digests: a C string, ignoring ASCII case.
std::string digestKey(std::string_view digest) {
  std::string key(beforeZero(digest));
  std::transform(key.begin(), key.end(), key.begin(), asciiLower);
  return key;
}

using View = std::string_view;

KeyKind keyKindOf(const RuleSlotView& slot) {
  if (!slot.rule.has_value() || !isFeatureType(slot.type) ||
      kFirstFeatureType + static_cast<int32_t>(slot.rule->index()) != slot.type) {
    return KeyKind::kNever;
  }
  return keyKindOf(*slot.rule);
}

// The slot a record is filed under, or nullptr with `kind` kNone (every scan) or kNever (none).
const RuleSlotView* chooseSlot(const RecordRuleViews& slots, KeyKind& kind) {
  kind = slots.empty() ? KeyKind::kNever : KeyKind::kNone;
  const RuleSlotView* chosen = nullptr;
  for (const RuleSlotView& slot : slots) {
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

// Empties `list` and gives its memory back.
template <class T>
void release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

template <class List, class Less>
uint32_t positionIn(const List& list, std::string_view text, Less less) {
  const auto it = std::lower_bound(list.begin(), list.end(), text, less);
  if (it == list.end() || std::string_view(*it) != text) return StringTable::kAbsent;
  return static_cast<uint32_t>(it - list.begin());
}

uint32_t prefixPosition(const std::vector<std::string_view>& prefixes, std::string_view text) {
  return positionIn(prefixes, text, std::less<std::string_view>());
}

uint32_t suffixPosition(const std::vector<std::string_view>& suffixes, std::string_view text) {
  return positionIn(suffixes, text, reversedLess);
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& list) {
  return std::vector<std::string_view>(list.begin(), list.end());
}

}  // namespace

bool reversedLess(std::string_view a, std::string_view b) {
  size_t k = 0;
  for (;;) {
    if (k == b.size()) return false;
    if (k == a.size()) return true;
    const int x = static_cast<int8_t>(a[a.size() - 1 - k]);
    const int y = static_cast<int8_t>(b[b.size() - 1 - k]);
    if (x != y) return x < y;
    ++k;
  }
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return "";
  char* at = nullptr;
  if (text.size() > kBlockSize / 4) {
    large_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    at = large_.back().get();
  } else {
    if (blocks_.empty() || kBlockSize - used_ < text.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
      used_ = 0;
    }
    at = blocks_.back().get() + used_;
    used_ += text.size();
  }
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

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

  static StringKeys stringKeysOf(const std::vector<RuleFiling::Keyed>& filed) {
    StringKeys keys;
    std::vector<KeyRecord> keyed;
    keyed.reserve(filed.size());
    for (const RuleFiling::Keyed& k : filed) {
      keyed.emplace_back(keys.table.insert(k.text()), k.record);
    }
    keys.postings = postingsOf(keyed, keys.table.size());
    return keys;
  }
};

namespace {

// Copies the fields of a rule that owns its strings into the same rule read in place, its texts
// kept in a store. Both forms declare the same fields in the same order, so the fields of the
// owned one are taken in turn as those of the other are visited.
class FieldCopy {
 public:
  explicit FieldCopy(TextStore& store) : store_(store) {}

  template <class Owned>
  void collect(const Owned& rule) {
    Owned::fields(rule, *this);
  }
  template <class Field, class Required>
  void operator()(int, const Field& field, Required) {
    fields_.push_back(&field);
  }

  template <class View>
  void fill(View& view) {
    Filler filler{*this};
    View::fields(view, filler);
  }

 private:
  struct Filler {
    FieldCopy& copy;
    template <class Field, class Required>
    void operator()(int, Field& field, Required) {
      copy.assign(field, copy.fields_[next++]);
    }
    size_t next = 0;
  };

  void assign(std::string_view& to, const void* from) {
    to = store_.keep(*static_cast<const std::string*>(from));
  }
  void assign(std::vector<std::string_view>& to, const void* from) {
    const auto& texts = *static_cast<const std::vector<std::string>*>(from);
    to.clear();
    to.reserve(texts.size());
    for (const std::string& text : texts) to.push_back(store_.keep(text));
  }
  template <class Plain>
  void assign(Plain& to, const void* from) {
    to = *static_cast<const Plain*>(from);
  }

  TextStore& store_;
  std::vector<const void*> fields_;
};

}  // namespace

void RuleFiling::keep(const RuleSlot& slot, RuleSlotView& view) {
  FeatureRuleView rule = *emptyFeatureRuleView(featureType(*slot.rule));
  FieldCopy copy(store_);
  std::visit([&](const auto& owned) { copy.collect(owned); }, *slot.rule);
  std::visit([&](auto& inPlace) { copy.fill(inPlace); }, rule);
  view.type = slot.type;
  view.rule = std::move(rule);
}

void RuleFiling::add(const RecordRules& rules) {
  RecordRuleViews views(rules.size());
  for (size_t j = 0; j < rules.size(); ++j) {
    views[j].type = rules[j].type;
    if (rules[j].rule.has_value()) keep(rules[j], views[j]);
  }
  add(views);
}

size_t RuleFiling::gather(const RuleSlotView& slot) {
  if (!slot.rule.has_value()) return 0;
  return std::visit(
      [this](const auto& r) -> size_t {
        std::vector<View>* list = listOf(r.kFeeds);
        if (list == nullptr) return 0;
        const size_t first = list->size();
        list->insert(list->end(), r.listed().begin(), r.listed().end());
        return first;
      },
      *slot.rule);
}

std::vector<std::string_view>* RuleFiling::listOf(FeatureList list) {
  switch (list) {
    case FeatureList::kNone:
      return nullptr;
    case FeatureList::kClassPrefixes:
      return &allPrefixes_;
    case FeatureList::kClassSuffixes:
      return &allSuffixes_;
    case FeatureList::kConstantStrings:
      return &allConstants_;
  }
  return nullptr;
}

void RuleFiling::add(const RecordRuleViews& rules) {
  const auto record = static_cast<uint32_t>(usesDex_.size());
  usesDex_.push_back(std::any_of(rules.begin(), rules.end(),
                                 [](const RuleSlotView& s) { return typeReadsDex(s.type); }));
  KeyKind kind = KeyKind::kNone;
  const RuleSlotView* slot = chooseSlot(rules, kind);
  size_t gathered = 0;  // where the strings of the chosen slot begin in their list
  for (const RuleSlotView& s : rules) {
    const size_t first = gather(s);
    if (&s == slot) gathered = first;
  }
  if (kind == KeyKind::kNever) return;
  if (slot == nullptr) {
    always_.push_back(record);
    return;
  }
  file(*slot->rule, record, gathered);
}

// Files the keys of one rule: the class and constant keys are the strings the rule added to the
// list its kind feeds, from `gathered` on.
class RuleFiling::Filer final : public KeySink {
 public:
  Filer(RuleFiling& filing, uint32_t record, size_t gathered, FeatureList list)
      : f_(filing), record_(record), gathered_(gathered), list_(list) {}
  void packageName(std::string_view name) override { f_.packageNames_.emplace_back(name, record_); }
  void certificate(std::string_view digest) override {
    f_.digests_.emplace_back(f_.store_.keep(digestKey(digest)), record_);
  }
  void size(int32_t size) override { f_.sizes_.emplace_back(size, record_); }
  void zipEntry(std::string_view name) override { f_.zipEntries_.emplace_back(name, record_); }
  void listed(size_t i) override {
    const Listed entry{static_cast<uint32_t>(gathered_ + i), record_};
    switch (list_) {
      case FeatureList::kNone:
        return;
      case FeatureList::kClassPrefixes:
        return f_.prefixes_.push_back(entry);
      case FeatureList::kClassSuffixes:
        return f_.suffixes_.push_back(entry);
      case FeatureList::kConstantStrings:
        return f_.constants_.push_back(entry);
    }
  }
  void anySuffix() override { f_.onAnySuffix_.push_back(record_); }
  void always() override { f_.always_.push_back(record_); }

 private:
  RuleFiling& f_;
  const uint32_t record_;
  const size_t gathered_;
  const FeatureList list_;
};

void RuleFiling::file(const FeatureRuleView& rule, uint32_t record, size_t gathered) {
  const FeatureList list = std::visit([](const auto& r) { return r.kFeeds; }, rule);
  Filer filer(*this, record, gathered, list);
  fileKeys(rule, filer);
}

namespace {

RuleFiling fileAll(const std::vector<RecordRules>& records) {
  RuleFiling filing(records.size());
  for (const RecordRules& rules : records) filing.add(rules);
  return filing;
}

}  // namespace

RuleIndex::RuleIndex(const std::vector<RecordRules>& records, const FeatureStringLists& lists) {
  RuleFiling filing = fileAll(records);
  classPrefixes_ = viewsOf(lists.classPrefixes);
  classSuffixes_ = viewsOf(lists.classSuffixes);
  for (const std::string& text : lists.constantStrings) constants_.insert(text);
  Positions at;
  for (const std::string_view text : filing.allPrefixes_) {
    at.prefixes.push_back(prefixPosition(classPrefixes_, text));
  }
  for (const std::string_view text : filing.allSuffixes_) {
    at.suffixes.push_back(suffixPosition(classSuffixes_, text));
  }
  for (const std::string_view text : filing.allConstants_) {
    at.constants.push_back(constants_.find(text));
  }
  indexPrefixes();
  indexSuffixes();
  build(filing, at);
}

namespace {

// Sorts `all` into `sorted` without repeats (as sortUniqueByBytes and sortUniqueReversed do, by
// `less`), and gives the position there of each string of `all`, which is released.
template <class Less>
std::vector<uint32_t> sortUniqueAt(std::vector<std::string_view>& all, Less less,
                                   std::vector<std::string_view>& sorted) {
  std::vector<uint32_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return less(all[a], all[b]); });
  std::vector<uint32_t> at(all.size());
  sorted.clear();
  for (const uint32_t i : order) {
    // Neither string below the other, in either order: the two are equal.
    if (sorted.empty() || less(sorted.back(), all[i])) sorted.push_back(all[i]);
    at[i] = static_cast<uint32_t>(sorted.size() - 1);
  }
  sorted.shrink_to_fit();
  std::vector<std::string_view>().swap(all);
  return at;
}

}  // namespace

RuleIndex::RuleIndex(RuleFiling filing) {
  Positions at;
  at.prefixes = sortUniqueAt(filing.allPrefixes_, std::less<std::string_view>(), classPrefixes_);
  at.suffixes = sortUniqueAt(filing.allSuffixes_, reversedLess, classSuffixes_);
  // The search tables over the class names take the most memory to make: they come while the
  // least else is held.
  indexPrefixes();
  indexSuffixes();
  at.constants.reserve(filing.allConstants_.size());
  for (const std::string_view text : filing.allConstants_) {
    at.constants.push_back(constants_.insert(text));
  }
  std::vector<std::string_view>().swap(filing.allConstants_);
  build(filing, at);
}

// Each part of the filing is released once it has been turned into its table, so that the next
// tables take its memory.
void RuleIndex::build(RuleFiling& filing, Positions& at) {
  store_ = std::move(filing.store_);
  Builder b;
  for (const RuleFiling::Listed& l : filing.prefixes_) {
    b.add(b.prefixes, at.prefixes[l.entry], l.record);
  }
  for (const RuleFiling::Listed& l : filing.suffixes_) {
    b.add(b.suffixes, at.suffixes[l.entry], l.record);
  }
  for (const RuleFiling::Listed& l : filing.constants_) {
    b.add(b.constants, at.constants[l.entry], l.record);
  }
  at = Positions();
  release(filing.prefixes_);
  release(filing.suffixes_);
  release(filing.constants_);
  byPrefix_ = Builder::postingsOf(b.prefixes, classPrefixes_.size());
  release(b.prefixes);
  bySuffix_ = Builder::postingsOf(b.suffixes, classSuffixes_.size());
  release(b.suffixes);
  byConstant_ = Builder::postingsOf(b.constants, constants_.size());
  release(b.constants);

  byPackageName_ = Builder::stringKeysOf(filing.packageNames_);
  release(filing.packageNames_);
  byZipEntry_ = Builder::stringKeysOf(filing.zipEntries_);
  release(filing.zipEntries_);
  byCertificate_ = Builder::stringKeysOf(filing.digests_);
  release(filing.digests_);

  std::vector<KeyRecord> sized;
  for (const auto& [size, record] : filing.sizes_) sizes_.push_back(size);
  std::sort(sizes_.begin(), sizes_.end());
  sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
  for (const auto& [size, record] : filing.sizes_) {
    const auto id = std::lower_bound(sizes_.begin(), sizes_.end(), size) - sizes_.begin();
    sized.emplace_back(static_cast<uint32_t>(id), record);
  }
  bySize_ = Builder::postingsOf(sized, sizes_.size());

  onAnySuffix_ = std::move(filing.onAnySuffix_);
  usesDex_ = std::move(filing.usesDex_);
  always_ = std::move(filing.always_);
  always_.insert(always_.end(), b.unfiled.begin(), b.unfiled.end());
  std::sort(always_.begin(), always_.end());
  always_.erase(std::unique(always_.begin(), always_.end()), always_.end());
  dexKeyed_ = !byPrefix_.records.empty() || !bySuffix_.records.empty() ||
              !byConstant_.records.empty() || !onAnySuffix_.empty();
  filing = RuleFiling(0);
}

bool RuleIndex::needsDex(const ApkKey& request, const ApkFeatures& features) const {
  if (dexKeyed_) return true;
  const std::vector<uint32_t> found = candidates(request, features);
  return std::any_of(found.begin(), found.end(), [&](uint32_t c) { return usesDex_[c] != 0; });
}

void RuleIndex::indexPrefixes() {
  std::vector<std::pair<std::string_view, uint32_t>> plain;
  std::vector<std::pair<std::string_view, uint32_t>> endingInZero;
  for (size_t i = 0; i < classPrefixes_.size(); ++i) {
    const std::string_view prefix = classPrefixes_[i];
    auto& kind = prefix.find('\0') == std::string_view::npos ? plain : endingInZero;
    kind.emplace_back(beforeZero(prefix), static_cast<uint32_t>(i));
  }
  prefixesByLength_ = AffixTable(plain, false);
  prefixesEndingInZero_ = Builder::stringKeysOf(endingInZero);
}

void RuleIndex::indexSuffixes() {
  std::vector<std::pair<std::string_view, uint32_t>> byLength;
  for (size_t i = 0; i < classSuffixes_.size(); ++i) {
    if (!classSuffixes_[i].empty())
      byLength.emplace_back(classSuffixes_[i], static_cast<uint32_t>(i));
  }
  suffixesByLength_ = AffixTable(byLength, true);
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
  if (!classPrefixes_.empty() && classPrefixes_.front().empty()) {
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
  for (const uint32_t p : prefixes) features.prefixHits.emplace(classPrefixes_[p]);
  for (const uint32_t p : suffixes) features.suffixHits.emplace(classSuffixes_[p]);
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
    byPrefix_.appendTo(prefixPosition(classPrefixes_, prefix), out);
  }
  for (const std::string& suffix : features.suffixHits) {
    bySuffix_.appendTo(suffixPosition(classSuffixes_, suffix), out);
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
