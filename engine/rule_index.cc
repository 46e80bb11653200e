#include "engine/rule_index.h"

#include "apk/apk_file.h"
#include "base/ascii.h"
#include "engine/feature_kind.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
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

using KeyRecord = std::pair<uint32_t, uint32_t>;  // key id, record position

// Hands freed pages back to the system, where the C library can: its heap keeps the pages of
// freed arrays otherwise, and the tables made next would add to them.
void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Empties `list` and gives its memory back; a large list's pages go back to the system at once.
template <class T>
void release(std::vector<T>& list) {
  constexpr size_t kLargeBytes = size_t{1} << 20;
  const bool large = list.capacity() * sizeof(T) >= kLargeBytes;
  std::vector<T>().swap(list);
  if (large) returnFreedMemory();
}

// The position of `text` in the sorted `list`, by a lower-bound search.
template <class Less>
uint32_t positionIn(const TextList& list, std::string_view text, Less less) {
  size_t low = 0, high = list.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (less(list[middle], text)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == list.size() || list[low] != text) return StringTable::kAbsent;
  return static_cast<uint32_t>(low);
}

uint32_t prefixPosition(const TextList& prefixes, std::string_view text) {
  return positionIn(prefixes, text, std::less<std::string_view>());
}

uint32_t suffixPosition(const TextList& suffixes, std::string_view text) {
  return positionIn(suffixes, text, reversedLess);
}

template <class Texts>
TextList textListOf(const Texts& texts) {
  TextList list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.push_back(text);
  return list;
}

// The key of a zip entry: its name (a C string), its size ("*" for any) and its CRC as the match
// compares it, lower-cased ("*" for any), joined by zero bytes, which no part holds before its
// end. A size or CRC that no entry can have gives a key no package looks up.
void appendZipKey(std::string_view name, std::string_view size, std::string_view crc,
                  std::string& key) {
  key.assign(name);
  key += '\0';
  key += size;
  key += '\0';
  const size_t at = key.size();
  key += crc;
  std::transform(key.begin() + static_cast<std::ptrdiff_t>(at), key.end(),
                 key.begin() + static_cast<std::ptrdiff_t>(at), asciiLower);
}

constexpr uint32_t kShut = UINT32_MAX;  // the cost of an alternative with a key no scan finds

struct ShrinkArrays {
  template <class T>
  void operator()(FlatArray<T>& array) {
    array.shrinkToFit();
  }
  void operator()(TextList& list) { list.refs().shrinkToFit(); }
  void operator()(bool&) {}
};

}  // namespace

bool reversedLess(std::string_view a, std::string_view b) {
  size_t k = 0;
  // Eight bytes at a time while both have them: the first byte that differs from the end is the
  // one at the highest address of the two words.
  const size_t common = std::min(a.size(), b.size());
  for (; k + 8 <= common; k += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + a.size() - k - 8, 8);
    std::memcpy(&y, b.data() + b.size() - k - 8, 8);
    if (x == y) continue;
    const uint64_t differ = x ^ y;
    const int shift = std::endian::native == std::endian::little
                          ? (63 - std::countl_zero(differ)) / 8 * 8
                          : std::countr_zero(differ) / 8 * 8;
    return static_cast<int8_t>(x >> shift) < static_cast<int8_t>(y >> shift);
  }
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
    largeSizes_.reserve(large_.size() + 1);
    large_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    largeSizes_.push_back(text.size());
    at = large_.back().get();
  } else {
    if (blocks_.empty() || kBlockSize - used_ < text.size()) {
      // Zeroed: a block's unused end goes into the index cache file with it.
      blocks_.push_back(std::make_unique<char[]>(kBlockSize));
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
  const uint32_t begin = offsets[key], end = offsets[key + 1];
  if (begin > end || end > records.size()) return;  // only in a damaged cache file
  out.insert(out.end(), records.begin() + begin, records.begin() + end);
}

// Turns the filed keys into tables and postings: every alternative's keys are counted, each
// record keeps the alternative of the lowest count, and the keys of the others are dropped.
struct RuleIndex::Builder {
  explicit Builder(const RuleFiling& filing)
      : owners(filing.ownerRecord_), kinds(filing.ownerKind_), slots(filing.ownerSlot_) {}

  const std::vector<uint32_t>& owners;  // per alternative, its record
  const std::vector<uint8_t>& kinds;    // per alternative, its KeyKind
  const std::vector<uint8_t>& slots;    // per alternative, its rule's position
  // Per kind, the key id (kAbsent for a string missing from the lists) and alternative of each
  // filed key; once chosen, the key id and record of the chosen alternatives' keys.
  std::vector<KeyRecord> prefixes, suffixes, constants, names, digests, zips, sizes, anySuffix;
  std::vector<KeyRecord> packageDigests, dexDigests;
  std::vector<KeyRecord> nameRanges;  // key: the name, low and high together
  size_t nameRangeKeys = 0;
  // Per alternative, the count of the keys it shares with all; after choose, kChosen, kChecked
  // or 0.
  std::vector<uint32_t> cost;
  static constexpr uint32_t kChosen = 1;
  static constexpr uint32_t kChecked = 2;                 // a cheap rule beside the chosen one
  std::vector<std::pair<uint32_t, Checks::Key>> checked;  // by record
  // Records whose chosen key is missing from the lists (none, when the lists come from the same
  // rules) are left to every scan.
  std::vector<uint32_t> unfiled;

  // Per key of the kind being counted, how many alternatives have it: one array for every kind,
  // made once for the most keys, so that the counts leave no freed arrays behind.
  std::vector<uint32_t> shared;

  void count(const std::vector<KeyRecord>& pairs, size_t keyCount) {
    shared.assign(keyCount, 0);
    for (const KeyRecord& kr : pairs) {
      if (kr.first != StringTable::kAbsent) ++shared[kr.first];
    }
    for (const KeyRecord& kr : pairs) {
      uint32_t& c = cost[kr.second];
      const uint32_t add = kr.first == StringTable::kAbsent ? kShut : shared[kr.first];
      c = add > kShut - c ? kShut : c + add;
    }
  }

  // The alternatives of a record are consecutive.
  void choose() {
    for (size_t a = 0; a < cost.size();) {
      size_t end = a + 1;
      while (end < cost.size() && owners[end] == owners[a]) ++end;
      size_t best = a;
      for (size_t i = a + 1; i < end; ++i) {
        if (cost[i] < cost[best] || (cost[i] == cost[best] && kinds[i] < kinds[best])) best = i;
      }
      if (cost[best] == kShut) unfiled.push_back(owners[a]);
      const bool open = cost[best] != kShut;
      for (size_t i = a; i < end; ++i) {
        const bool check = isCheap(static_cast<KeyKind>(kinds[i])) && slots[i] != slots[best];
        cost[i] = !open ? 0 : i == best ? kChosen : check ? kChecked : 0;
      }
      a = end;
    }
  }

  // The kinds whose keys are the request's fields or the zip directory's.
  static bool isCheap(KeyKind kind) {
    return kind == KeyKind::kPackageName || kind == KeyKind::kCertificate ||
           kind == KeyKind::kZipEntry || kind == KeyKind::kSize;
  }

  void check(uint32_t owner, Checks::Kind kind, uint32_t id, int32_t low = 0, int32_t high = 0) {
    checked.push_back({owners[owner], {owner, kind, {0, 0, 0}, id, low, high}});
  }

  // Keeps the keys of the chosen alternatives, each with its record; those of the others of a
  // cheap kind become checks of `kind`.
  void keepChosen(std::vector<KeyRecord>& pairs, std::optional<Checks::Kind> kind = {}) {
    size_t kept = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      // A copy: the kept pair may be written over the one read.
      const auto [key, alternative] = pairs[i];
      if (cost[alternative] == kChosen) {
        pairs[kept++] = {key, owners[alternative]};
      } else if (cost[alternative] == kChecked && kind.has_value()) {
        check(alternative, *kind, key);
      }
    }
    pairs.resize(kept);
  }

  static Postings postingsOf(std::vector<KeyRecord>& pairs, size_t keyCount) {
    Postings p;
    p.offsets.assign(keyCount + 1, 0);
    for (const KeyRecord& kr : pairs) ++p.offsets[kr.first + 1];
    for (size_t k = 0; k < keyCount; ++k) p.offsets[k + 1] += p.offsets[k];
    p.records.resize(pairs.size());
    std::vector<uint32_t> next(p.offsets.begin(), p.offsets.end() - 1);
    for (const KeyRecord& kr : pairs) p.records[next[kr.first]++] = kr.second;
    release(pairs);
    return p;
  }

  // Distinct strings get ids in first-seen order.
  static StringKeys stringKeysOf(const std::vector<std::pair<std::string_view, uint32_t>>& pairs) {
    StringKeys keys;
    keys.table = StringTable(StringTable::kHashFilter);  // looked up for every class name
    std::vector<KeyRecord> keyed;
    keyed.reserve(pairs.size());
    for (const auto& [text, record] : pairs) keyed.emplace_back(keys.table.insert(text), record);
    keys.postings = postingsOf(keyed, keys.table.size());
    return keys;
  }

  // The ids of the texts of `filed` in `table`, with their alternatives; `filed` is released.
  // With `folded`, texts equal but for the case of ASCII letters share an id.
  static std::vector<KeyRecord> idsOf(std::vector<RuleFiling::Keyed>& filed, StringTable& table,
                                      bool folded = false) {
    std::vector<KeyRecord> keyed;
    keyed.reserve(filed.size());
    for (const RuleFiling::Keyed& k : filed) {
      keyed.emplace_back(folded ? table.insertFolded(k.text()) : table.insert(k.text()), k.owner);
    }
    release(filed);
    return keyed;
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
        if (r.kFeeds == FeatureList::kConstantStrings) {
          const size_t first = constantIds_.size();
          for (const View text : r.listed()) constantIds_.push_back(constantTable_.insert(text));
          return first;
        }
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
      return nullptr;  // in constants_
  }
  return nullptr;
}

uint32_t RuleFiling::newAlternative(uint32_t record, KeyKind kind, size_t slot) {
  ownerRecord_.push_back(record);
  ownerKind_.push_back(static_cast<uint8_t>(kind));
  ownerSlot_.push_back(static_cast<uint8_t>(slot));
  return static_cast<uint32_t>(ownerRecord_.size() - 1);
}

// Files the keys of one rule: the class and constant keys are the strings the rule added to the
// list its kind feeds, from `gathered` on.
class RuleFiling::Filer final : public KeySink {
 public:
  Filer(RuleFiling& filing, uint32_t owner, size_t gathered, FeatureList list)
      : f_(filing), owner_(owner), gathered_(gathered), list_(list) {}
  void packageName(std::string_view name) override { f_.packageNames_.emplace_back(name, owner_); }
  // Compared in either case (StringTable::insertFolded): the rule's own text before any zero.
  void certificate(std::string_view digest) override {
    f_.digests_.emplace_back(beforeZero(digest), owner_);
  }
  void packageDigest(std::string_view digest) override {
    f_.packageDigests_.emplace_back(keyOf(digest), owner_);
  }
  void dexDigest(std::string_view digest) override {
    f_.dexDigests_.emplace_back(keyOf(digest), owner_);
  }
  void size(int32_t size) override { f_.sizes_.emplace_back(size, owner_); }
  void zipEntry(std::string_view name, int32_t size, std::string_view crc) override {
    std::string key;
    appendZipKey(name, size == ZipEntry::kAnySize ? "*" : std::to_string(size), crc, key);
    f_.zipEntries_.emplace_back(f_.store_.keep(key), owner_);
  }
  void versionRange(int32_t, int32_t) override {}
  void listed(size_t i) override {
    const Listed entry{static_cast<uint32_t>(gathered_ + i), owner_};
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
  void anySuffix() override { f_.onAnySuffix_.push_back(owner_); }
  void always() override { f_.always_.push_back(f_.ownerRecord_[owner_]); }

 private:
  // A digest as it is compared: the rule's own text when it is already its key (lower case, no
  // zero byte), as digests mostly are, else a kept copy.
  std::string_view keyOf(std::string_view digest) {
    const bool plain = std::none_of(digest.begin(), digest.end(), [](char c) {
      return c == '\0' || asciiLower(c) != c;
    });
    return plain ? digest : f_.store_.keep(digestKey(digest));
  }

  RuleFiling& f_;
  const uint32_t owner_;
  const size_t gathered_;
  const FeatureList list_;
};

// Gathers the version ranges of a rule into the filing's ranges_, then files the package names
// of a rule narrowed to them.
class RuleFiling::RangeFiler final : public KeySink {
 public:
  RangeFiler(RuleFiling& filing, uint32_t owner) : f_(filing), owner_(owner) {}
  void versionRange(int32_t low, int32_t high) override { f_.ranges_.emplace_back(low, high); }
  void packageName(std::string_view name) override {
    for (const auto& [low, high] : f_.ranges_) {
      f_.nameRanges_.push_back({Keyed(name, owner_), low, high});
    }
  }
  void certificate(std::string_view) override {}
  void packageDigest(std::string_view) override {}
  void dexDigest(std::string_view) override {}
  void size(int32_t) override {}
  void zipEntry(std::string_view, int32_t, std::string_view) override {}
  void listed(size_t) override {}
  void anySuffix() override {}
  void always() override {}

 private:
  RuleFiling& f_;
  const uint32_t owner_;
};

namespace {

template <class List>
void reserveFor(List& list, size_t done, size_t expected) {
  list.reserve(list.size() / done * expected + list.size() % done * expected / done +
               list.size() * expected / done / 10 + 64);
}

}  // namespace

void RuleFiling::foresee() {
  const size_t done = usesDex_.size();
  const size_t all = expected_;
  const auto grow = [done, all](auto&... lists) { (reserveFor(lists, done, all), ...); };
  grow(packageNames_, zipEntries_, digests_, packageDigests_, dexDigests_, nameRanges_, prefixes_,
       suffixes_, constants_, allPrefixes_, allSuffixes_, constantIds_, sizes_, onAnySuffix_,
       ownerRecord_, ownerKind_, ownerSlot_, always_);
  constantTable_.reserve(constantTable_.size() / done * all +
                         constantTable_.size() % done * all / done + 64);
}

void RuleFiling::add(const RecordRuleViews& rules) {
  const auto record = static_cast<uint32_t>(usesDex_.size());
  if (expected_ >= 8192 && record == expected_ / 8) foresee();
  usesDex_.push_back(std::any_of(rules.begin(), rules.end(),
                                 [](const RuleSlotView& s) { return typeReadsDex(s.type); }));
  gathered_.clear();
  bool never = rules.empty();
  for (const RuleSlotView& s : rules) {
    gathered_.push_back(gather(s));
    const KeyKind kind = keyKindOf(s);
    never = never || kind == KeyKind::kNever;
    // Also for a record that can never match: an explanation of every rule tests its rules too.
    digestsPackage_ = digestsPackage_ || kind == KeyKind::kPackageDigest;
    digestsDex_ = digestsDex_ || kind == KeyKind::kDexDigest;
  }
  if (never) return;
  // The ranges of the first rule that gives some, to narrow the record's package names.
  ranges_.clear();
  for (const RuleSlotView& s : rules) {
    if (!ranges_.empty()) break;
    if (keyKindOf(s) != KeyKind::kNone) continue;
    RangeFiler collect(*this, 0);
    fileKeys(*s.rule, collect);
  }
  const size_t first = ownerRecord_.size();
  for (size_t j = 0; j < rules.size(); ++j) {
    const KeyKind kind = keyKindOf(rules[j]);
    if (kind == KeyKind::kNone) continue;
    if (kind == KeyKind::kPackageName && !ranges_.empty()) {
      RangeFiler narrowed(*this, newAlternative(record, kind, j));
      fileKeys(*rules[j].rule, narrowed);
    }
    file(*rules[j].rule, record, kind, j, gathered_[j]);
  }
  if (ownerRecord_.size() == first) always_.push_back(record);
}

void RuleFiling::file(const FeatureRuleView& rule, uint32_t record, KeyKind kind, size_t slot,
                      size_t gathered) {
  const FeatureList list = std::visit([](const auto& r) { return r.kFeeds; }, rule);
  Filer filer(*this, newAlternative(record, kind, slot), gathered, list);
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
  indexPrefixes(textListOf(lists.classPrefixes));
  indexSuffixes(textListOf(lists.classSuffixes));
  for (const std::string& text : lists.constantStrings) constants_.insert(text);
  Positions at;
  for (const std::string_view text : filing.allPrefixes_) {
    at.prefixes.push_back(prefixPosition(classPrefixes(), text));
  }
  for (const std::string_view text : filing.allSuffixes_) {
    at.suffixes.push_back(suffixPosition(classSuffixes(), text));
  }
  at.constants.reserve(filing.constantIds_.size());
  for (const uint32_t id : filing.constantIds_) {
    at.constants.push_back(constants_.find(filing.constantTable_.key(id)));
  }
  at.prefixCount = classPrefixes().size();
  at.suffixCount = classSuffixes().size();
  build(filing, at);
}

namespace {

// Sorts `all` into `sorted` without repeats (as sortUniqueByBytes and sortUniqueReversed do, by
// `less`), and gives the position there of each string of `all`, which is released.
template <class Less>
std::vector<uint32_t> sortUniqueAt(std::vector<std::string_view>& all, Less less,
                                   TextList& list) {
  std::vector<uint32_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return less(all[a], all[b]); });
  std::vector<uint32_t> at(all.size());
  list = TextList();
  std::string_view last;
  for (const uint32_t i : order) {
    // Neither string below the other, in either order: the two are equal.
    if (list.empty() || less(last, all[i])) {
      list.push_back(all[i]);
      last = all[i];
    }
    at[i] = static_cast<uint32_t>(list.size() - 1);
  }
  std::vector<uint32_t>().swap(order);
  std::vector<std::string_view>().swap(all);
  list.refs().shrinkToFit();
  return at;
}

}  // namespace

RuleIndex::RuleIndex(RuleFiling filing) {
  Positions at;
  TextList prefixes, suffixes;
  at.prefixes = sortUniqueAt(filing.allPrefixes_, std::less<std::string_view>(), prefixes);
  at.suffixes = sortUniqueAt(filing.allSuffixes_, reversedLess, suffixes);
  constants_ = std::move(filing.constantTable_);
  ShrinkArrays shrink;
  constants_.visitArrays(shrink);  // reserved for the rate of its first records
  at.constants = std::move(filing.constantIds_);
  at.prefixCount = prefixes.size();
  at.suffixCount = suffixes.size();
  build(filing, at);
  // The search tables over the class names take the most memory to make: they come once the
  // filing is gone, when the least else is held.
  returnFreedMemory();
  indexPrefixes(std::move(prefixes));
  indexSuffixes(std::move(suffixes));
}

// Each part of the filing is released once it has been turned into its table, so that the next
// tables take its memory.
void RuleIndex::build(RuleFiling& filing, Positions& at) {
  const size_t prefixCount = at.prefixCount;
  const size_t suffixCount = at.suffixCount;
  store_ = std::move(filing.store_);
  Builder b(filing);
  b.cost.assign(filing.ownerRecord_.size(), 0);
  b.sizes.reserve(filing.sizes_.size());
  // One kind at a time, each filed list and its positions released as soon as its keys are made.
  const auto keysOf = [](std::vector<RuleFiling::Listed>& listed, std::vector<uint32_t>& positions,
                         std::vector<KeyRecord>& keys) {
    keys.reserve(listed.size());
    for (const RuleFiling::Listed& l : listed) keys.emplace_back(positions[l.entry], l.owner);
    release(listed);
    release(positions);
  };
  keysOf(filing.prefixes_, at.prefixes, b.prefixes);
  keysOf(filing.suffixes_, at.suffixes, b.suffixes);
  keysOf(filing.constants_, at.constants, b.constants);
  // The tables a scan looks up once or twice need no filter; those it looks up for every entry
  // of the zip directory keep the one that turns misses away.
  byPackageName_.table = StringTable(StringTable::kNoFilter);
  byPackageDigest_.table = StringTable(StringTable::kNoFilter);
  byDexDigest_.table = StringTable(StringTable::kNoFilter);
  byNameAndVersion_.names = StringTable(StringTable::kNoFilter);
  byZipEntry_.table = StringTable(StringTable::kHashFilter);
  zipNames_ = StringTable(StringTable::kHashFilter);
  b.names = Builder::idsOf(filing.packageNames_, byPackageName_.table);
  byCertificate_.table = StringTable(StringTable::hashFolded, StringTable::kNoFilter);
  b.digests = Builder::idsOf(filing.digests_, byCertificate_.table, true);
  b.zips = Builder::idsOf(filing.zipEntries_, byZipEntry_.table);
  b.packageDigests = Builder::idsOf(filing.packageDigests_, byPackageDigest_.table);
  b.dexDigests = Builder::idsOf(filing.dexDigests_, byDexDigest_.table);
  digestsPackage_ = filing.digestsPackage_;
  digestsDex_ = filing.digestsDex_;
  for (const auto& [size, owner] : filing.sizes_) sizes_.push_back(size);
  std::sort(sizes_.begin(), sizes_.end());
  sizes_.erase(std::unique(sizes_.begin(), sizes_.end()), sizes_.end());
  for (const auto& [size, owner] : filing.sizes_) {
    const auto id = std::lower_bound(sizes_.begin(), sizes_.end(), size) - sizes_.begin();
    b.sizes.emplace_back(static_cast<uint32_t>(id), owner);
  }
  release(filing.sizes_);
  for (const uint32_t owner : filing.onAnySuffix_) b.anySuffix.emplace_back(0, owner);
  release(filing.onAnySuffix_);
  const std::vector<uint32_t> rangeNames = countVersionRanges(filing, b);

  b.shared.reserve(std::max({prefixCount, suffixCount, constants_.size(),
                              byPackageName_.table.size(), byCertificate_.table.size(),
                              byZipEntry_.table.size(), byPackageDigest_.table.size(),
                              byDexDigest_.table.size(), sizes_.size(), b.nameRangeKeys}));
  b.count(b.prefixes, prefixCount);
  b.count(b.suffixes, suffixCount);
  b.count(b.constants, constants_.size());
  b.count(b.names, byPackageName_.table.size());
  b.count(b.digests, byCertificate_.table.size());
  b.count(b.zips, byZipEntry_.table.size());
  b.count(b.packageDigests, byPackageDigest_.table.size());
  b.count(b.dexDigests, byDexDigest_.table.size());
  b.count(b.sizes, sizes_.size());
  b.count(b.anySuffix, 1);
  b.count(b.nameRanges, b.nameRangeKeys);
  release(b.shared);
  b.choose();

  release(filing.ownerKind_);
  release(filing.ownerSlot_);

  // Each kind's keys are made postings at once, which release them.
  b.keepChosen(b.prefixes);
  byPrefix_ = Builder::postingsOf(b.prefixes, prefixCount);
  b.keepChosen(b.suffixes);
  bySuffix_ = Builder::postingsOf(b.suffixes, suffixCount);
  b.keepChosen(b.constants);
  byConstant_ = Builder::postingsOf(b.constants, constants_.size());
  b.keepChosen(b.names, Checks::Kind::kName);
  byPackageName_.postings = Builder::postingsOf(b.names, byPackageName_.table.size());
  b.keepChosen(b.digests, Checks::Kind::kCertificate);
  byCertificate_.postings = Builder::postingsOf(b.digests, byCertificate_.table.size());
  b.keepChosen(b.zips, Checks::Kind::kZipEntry);
  byZipEntry_.postings = Builder::postingsOf(b.zips, byZipEntry_.table.size());
  b.keepChosen(b.packageDigests);
  byPackageDigest_.postings = Builder::postingsOf(b.packageDigests, byPackageDigest_.table.size());
  b.keepChosen(b.dexDigests);
  byDexDigest_.postings = Builder::postingsOf(b.dexDigests, byDexDigest_.table.size());
  b.keepChosen(b.sizes, Checks::Kind::kSize);
  bySize_ = Builder::postingsOf(b.sizes, sizes_.size());
  b.keepChosen(b.anySuffix);
  for (const KeyRecord& kr : b.anySuffix) onAnySuffix_.push_back(kr.second);
  release(b.anySuffix);
  buildVersionRanges(filing, rangeNames, b);
  release(b.cost);
  release(filing.ownerRecord_);
  buildChecks(b);
  for (uint32_t id = 0; id < byZipEntry_.table.size(); ++id) {
    zipNames_.insert(beforeZero(byZipEntry_.table.key(id)));
  }

  usesDex_ = FlatArray<uint8_t>(std::move(filing.usesDex_));
  always_ = FlatArray<uint32_t>(std::move(filing.always_));
  always_.append(b.unfiled.begin(), b.unfiled.end());
  std::sort(always_.begin(), always_.end());
  always_.erase(std::unique(always_.begin(), always_.end()), always_.end());
  dexKeyed_ = !byPrefix_.records.empty() || !bySuffix_.records.empty() ||
              !byConstant_.records.empty() || !onAnySuffix_.empty() ||
              !byDexDigest_.postings.records.empty();
  filing = RuleFiling(0);
  // Arrays grown by doubling hold up to twice their elements: each is cut to its size, one at a
  // time, once the filing is gone.
  ShrinkArrays shrink;
  visitArrays(shrink);
}

// Gives each name range a key id, equal for equal names and ranges, ascending by name id, low
// and high; and the name id of each.
std::vector<uint32_t> RuleIndex::countVersionRanges(RuleFiling& filing, Builder& b) {
  const std::vector<RuleFiling::NameRange>& filed = filing.nameRanges_;
  std::vector<uint32_t> nameIds(filed.size());
  for (size_t i = 0; i < filed.size(); ++i) {
    nameIds[i] = byNameAndVersion_.names.insert(filed[i].name.text());
  }
  std::vector<uint32_t> order(filed.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const auto keyOf = [&](uint32_t i) {
    return std::tuple(nameIds[i], filed[i].low, filed[i].high);
  };
  std::sort(order.begin(), order.end(),
            [&](uint32_t x, uint32_t y) { return keyOf(x) < keyOf(y); });
  b.nameRanges.assign(filed.size(), {0, 0});
  uint32_t id = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && keyOf(order[k - 1]) != keyOf(order[k])) ++id;
    b.nameRanges[order[k]] = {id, filed[order[k]].name.owner};
  }
  b.nameRangeKeys = order.empty() ? 0 : id + 1;
  return nameIds;
}

void RuleIndex::buildVersionRanges(RuleFiling& filing, const std::vector<uint32_t>& nameIds,
                                   Builder& b) {
  VersionRanges& v = byNameAndVersion_;
  std::vector<std::pair<uint32_t, VersionRanges::Range>> chosen;
  for (size_t i = 0; i < filing.nameRanges_.size(); ++i) {
    const RuleFiling::NameRange& r = filing.nameRanges_[i];
    if (b.cost[r.name.owner] == Builder::kChecked) {
      b.check(r.name.owner, Checks::Kind::kRangedName, nameIds[i], r.low, r.high);
    }
    if (b.cost[r.name.owner] != Builder::kChosen) continue;
    chosen.push_back({nameIds[i], {r.low, r.high, b.owners[r.name.owner]}});
  }
  release(filing.nameRanges_);
  release(b.nameRanges);
  std::sort(chosen.begin(), chosen.end(), [](const auto& x, const auto& y) {
    return std::pair(x.first, x.second.low) < std::pair(y.first, y.second.low);
  });
  v.offsets.assign(v.names.size() + 1, 0);
  for (const auto& c : chosen) ++v.offsets[c.first + 1];
  for (size_t k = 0; k < v.names.size(); ++k) v.offsets[k + 1] += v.offsets[k];
  v.ranges.reserve(chosen.size());
  for (const auto& c : chosen) v.ranges.push_back(c.second);
  v.highest.assign((v.ranges.size() + VersionRanges::kBlock - 1) / VersionRanges::kBlock,
                   INT32_MIN);
  for (size_t i = 0; i < v.ranges.size(); ++i) {
    int32_t& top = v.highest[i / VersionRanges::kBlock];
    top = std::max(top, v.ranges[i].high);
  }
}

void RuleIndex::buildChecks(Builder& b) {
  std::stable_sort(b.checked.begin(), b.checked.end(), [](const auto& x, const auto& y) {
    return std::pair(x.first, x.second.group) < std::pair(y.first, y.second.group);
  });
  Checks& c = checks_;
  c.keys.reserve(b.checked.size());
  for (const auto& [record, key] : b.checked) {
    if (c.records.empty() || c.records.back() != record) {
      c.records.push_back(record);
      c.offsets.push_back(static_cast<uint32_t>(c.keys.size()));
    }
    c.keys.push_back(key);
  }
  c.offsets.push_back(static_cast<uint32_t>(c.keys.size()));
  release(b.checked);
}

bool RuleIndex::Checks::hold(size_t i, const CheapFacts& facts) const {
  const auto present = [&facts](const Key& k) {
    switch (k.kind) {
      case Kind::kName:
        return k.id == facts.name;
      case Kind::kRangedName:
        return k.id == facts.rangedName && k.low <= facts.version && facts.version <= k.high;
      case Kind::kCertificate:
        return std::binary_search(facts.certificates.begin(), facts.certificates.end(), k.id);
      case Kind::kSize:
        return k.id == facts.size;
      case Kind::kZipEntry:
        return std::binary_search(facts.zipEntries.begin(), facts.zipEntries.end(), k.id);
    }
    return true;
  };
  const size_t end = std::min<size_t>(offsets[i + 1], keys.size());
  for (size_t k = offsets[i]; k < end;) {
    const uint32_t group = keys[k].group;
    bool any = false;
    for (; k < end && keys[k].group == group; ++k) any = any || present(keys[k]);
    if (!any) return false;
  }
  return true;
}

void RuleIndex::Checks::filter(std::vector<uint32_t>& sorted, const CheapFacts& facts) const {
  if (records.empty()) return;
  size_t kept = 0;
  size_t at = 0;
  for (const uint32_t r : sorted) {
    while (at < records.size() && records[at] < r) ++at;
    if (at < records.size() && records[at] == r && !hold(at, facts)) continue;
    sorted[kept++] = r;
  }
  sorted.resize(kept);
}

// The ranges of the name that begin at or below `version`; of those, a block whose highest end is
// below it is passed over whole.
void RuleIndex::VersionRanges::appendTo(uint32_t id, int32_t version,
                                        std::vector<uint32_t>& out) const {
  if (id == StringTable::kAbsent || id + size_t{1} >= offsets.size()) return;
  if (offsets[id] > offsets[id + 1] || offsets[id + 1] > ranges.size()) return;  // a damaged file
  const auto begin = ranges.begin() + offsets[id];
  const auto end = std::upper_bound(begin, ranges.begin() + offsets[id + 1], version,
                                    [](int32_t v, const Range& r) { return v < r.low; });
  for (size_t i = offsets[id], stop = static_cast<size_t>(end - ranges.begin()); i < stop; ++i) {
    if (i % kBlock == 0 && highest[i / kBlock] < version) {
      i += kBlock - 1;
      continue;
    }
    if (version <= ranges[i].high) out.push_back(ranges[i].record);
  }
}

bool RuleIndex::needsDex(const ApkKey& request, const ApkFeatures& features) const {
  if (dexKeyed_) return true;
  const std::vector<uint32_t> found = candidates(request, features);
  return std::any_of(found.begin(), found.end(),
                     [&](uint32_t c) { return c >= usesDex_.size() || usesDex_[c] != 0; });
}

// The checks that are cheap at load; the rest (offsets within their lists) are made where each
// is read.
bool RuleIndex::valid(size_t records) const {
  const auto keysValid = [](const StringKeys& k) {
    return k.table.valid() &&
           (k.postings.offsets.empty() || k.postings.offsets.size() == k.table.size() + 1);
  };
  const VersionRanges& v = byNameAndVersion_;
  return keysValid(prefixesEndingInZero_) && keysValid(byPackageName_) &&
         keysValid(byCertificate_) && keysValid(byPackageDigest_) && keysValid(byDexDigest_) &&
         keysValid(byZipEntry_) && prefixesByLength_.valid() && suffixesByLength_.valid() &&
         constants_.valid() && zipNames_.valid() && v.names.valid() &&
         v.offsets.size() == v.names.size() + 1 && v.highest.size() ==
             (v.ranges.size() + VersionRanges::kBlock - 1) / VersionRanges::kBlock &&
         checks_.offsets.size() == checks_.records.size() + 1 && usesDex_.size() == records;
}

void RuleIndex::indexPrefixes(TextList sorted) {
  prefixesByLength_ = AffixTable(std::move(sorted), false);
  std::vector<std::pair<std::string_view, uint32_t>> endingInZero;
  for (size_t i = 0; i < classPrefixes().size(); ++i) {
    const std::string_view prefix = classPrefixes()[i];
    if (prefix.find('\0') != std::string_view::npos) {
      endingInZero.emplace_back(beforeZero(prefix), static_cast<uint32_t>(i));
    }
  }
  prefixesEndingInZero_ = Builder::stringKeysOf(endingInZero);
}

void RuleIndex::indexSuffixes(TextList sorted) {
  suffixesByLength_ = AffixTable(std::move(sorted), true);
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
  if (!classPrefixes().empty() && classPrefixes().front().empty()) {
    prefixes.push_back(0);
  }
  const bool zeros = !prefixesEndingInZero_.table.empty();
  size_t distinct = 0;  // hits after the last sortUnique: many names may share one key
  DeadlineProbe late(features.deadline);
  for (size_t i = 0; i < count && !late.passed(); ++i) {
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
  for (const uint32_t p : prefixes) {
    if (p < classPrefixes().size()) features.prefixHits.emplace(classPrefixes()[p]);
  }
  for (const uint32_t p : suffixes) {
    if (p < classSuffixes().size()) features.suffixHits.emplace(classSuffixes()[p]);
  }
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
  for (size_t n = 0; n < apk.dexImageCount() && !features.deadline.passed(); ++n) {
    foundInImage(apk.dexImage(n), ids);
  }
  for (const uint32_t id : ids) features.constantHits.emplace(constants_.key(id));
}

// Each name of the directory the index knows is looked up as the match finds it, then by its
// size and CRC in the four ways a rule may give them.
void RuleIndex::appendZipCandidates(const ApkFile& apk, std::vector<uint32_t>& out,
                                    std::vector<uint32_t>& found) const {
  // Every slot of the reader's table; a name the reader finds is in one of them.
  const ZipReader& zip = apk.zip();
  std::string key;
  for (int32_t slot = 0; slot < zip.hashSize(); ++slot) {
    const std::string_view name = zip.entryName(slot + kZipHandleBase);
    if (name.empty() || zipNames_.find(name) == StringTable::kAbsent) continue;
    const ZipEntryHandle handle = zip.findEntry(name);
    uint32_t size = 0;
    uint32_t crc = 0;
    const bool sized = zip.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr) &&
                       size <= static_cast<uint32_t>(INT32_MAX);
    const bool checked = zip.getEntryInfo(handle, nullptr, nullptr, nullptr, nullptr, &crc);
    const std::string sizeText = std::to_string(size);
    const std::string crcLower = crcText(crc);
    for (const bool bySize : {false, true}) {
      for (const bool byCrc : {false, true}) {
        if ((bySize && !sized) || (byCrc && !checked)) continue;
        appendZipKey(name, bySize ? sizeText : "*", byCrc ? crcLower : "*", key);
        const uint32_t id = byZipEntry_.table.find(key);
        if (id == StringTable::kAbsent) continue;
        byZipEntry_.postings.appendTo(id, out);
        found.push_back(id);
      }
    }
  }
}

std::vector<uint32_t> RuleIndex::candidates(const ApkKey& request,
                                            const ApkFeatures& features) const {
  std::vector<uint32_t> out;
  CheapFacts facts;
  facts.version = request.versionCode;
  if (!byPackageName_.table.empty()) {
    facts.name = byPackageName_.table.find(request.packageName);
    byPackageName_.postings.appendTo(facts.name, out);
  }
  if (!byNameAndVersion_.names.empty()) {
    facts.rangedName = byNameAndVersion_.names.find(request.packageName);
    byNameAndVersion_.appendTo(facts.rangedName, request.versionCode, out);
  }
  if (!byCertificate_.table.empty()) {
    // Every certificate that signs the package counts, not only the one the request names.
    facts.certificates.push_back(byCertificate_.table.findFolded(digestKey(request.certMd5)));
    for (const std::string& digest : features.signerDigests) {
      facts.certificates.push_back(byCertificate_.table.findFolded(digestKey(digest)));
    }
    sortUnique(facts.certificates);
    for (const uint32_t id : facts.certificates) byCertificate_.postings.appendTo(id, out);
  }
  // One lookup per digest, however many the database lists.
  if (!byPackageDigest_.table.empty() && !features.packageSha256.empty()) {
    byPackageDigest_.postings.appendTo(byPackageDigest_.table.find(features.packageSha256), out);
  }
  if (!byDexDigest_.table.empty()) {
    for (const ApkFeatures::ImageDigest& image : features.dexSha256) {
      byDexDigest_.postings.appendTo(byDexDigest_.table.find(image.sha256), out);
    }
  }
  if (const auto it = std::lower_bound(sizes_.begin(), sizes_.end(), request.apkSize);
      it != sizes_.end() && *it == request.apkSize) {
    facts.size = static_cast<uint32_t>(it - sizes_.begin());
    bySize_.appendTo(facts.size, out);
  }
  if (features.apk != nullptr && !byZipEntry_.table.empty()) {
    appendZipCandidates(*features.apk, out, facts.zipEntries);
    sortUnique(facts.zipEntries);
  }
  for (const std::string& prefix : features.prefixHits) {
    byPrefix_.appendTo(prefixPosition(classPrefixes(), prefix), out);
  }
  for (const std::string& suffix : features.suffixHits) {
    bySuffix_.appendTo(suffixPosition(classSuffixes(), suffix), out);
  }
  for (const std::string& text : features.constantHits) {
    byConstant_.appendTo(constants_.find(text), out);
  }
  if (!features.suffixHits.empty()) out.insert(out.end(), onAnySuffix_.begin(), onAnySuffix_.end());
  out.insert(out.end(), always_.begin(), always_.end());
  sortUnique(out);
  checks_.filter(out, facts);
  return out;
}

}  // namespace kiln
