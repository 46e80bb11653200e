// RuleIndex: the records a package may match, found from the package's facts (its name, size and
// certificate digest, its SHA-256 and its DEX images', its zip entry names, the class prefixes
// and suffixes and the DEX strings it holds) through tables built once when the scanner is
// initialised. A scan then tests the rules of those candidates only, so its cost follows the
// package and the records it resembles, not the size of the database.
//
// Each rule of a record that can only hold when facts of the package equal its keys (a listed
// name, digest, size, string, prefix or suffix; an entry's name with its size and CRC where the
// rule gives them; a package name narrowed to the version ranges of a rule beside it) is an
// alternative, and the record is filed under the alternative whose keys the fewest other
// alternatives share (the earlier KeyKind on a tie), so that a key every package has does not
// make every record that names it a candidate. A record with no alternative (only version
// ranges, say) is a candidate of every scan, and a record with a rule that can never hold is a
// candidate of none. The candidates are thus every record whose rules may all hold, and the
// records that match are exactly those the loop over every record finds.
//
// The class and constant hits are those of the linear merges and of one binary search per
// constant (class_merge.h, DexFile::findsString), found here by search structures instead.
//
// Built in two steps: the rules of each record in turn are filed (RuleFiling), which keeps only the
// keys and the class and constant strings, so that the rules need not be held all at once; then
// the index is made from the filing. Read-only after, so any number of threads may scan with one
// index at once. Not copyable or movable: it holds views into its own strings.
#ifndef AMSCAN_ENGINE_RULE_INDEX_H_
#define AMSCAN_ENGINE_RULE_INDEX_H_

#include "database/feature_rule.h"
#include "engine/affix_table.h"
#include "engine/feature_kind.h"
#include "engine/rule_match.h"
#include "engine/string_table.h"
#include "packets/packets.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// A feature header decoded in place (decodeFeatureRuleInPlace), as RuleSlot is one decoded into
// strings of its own.
struct RuleSlotView {
  int32_t type = 0;
  std::optional<FeatureRuleView> rule;
};
using RecordRuleViews = std::vector<RuleSlotView>;

// Order of strings read from their last byte towards their first, bytes compared as signed 8-bit
// values (0x80..0xFF below 0x00..0x7F); a string that is an ending of another is the smaller.
// Strict weak order: reversedLess(a, a) is false.
bool reversedLess(std::string_view a, std::string_view b);

// Copies of texts at addresses that never move: blocks are filled, never grown.
class TextStore {
 public:
  std::string_view keep(std::string_view text);
  // Calls visit(std::string_view) for each block of texts and each large text, in turn.
  template <class Visit>
  void forEachBlock(Visit visit) const {
    for (const auto& block : blocks_) visit(std::string_view(block.get(), kBlockSize));
    for (size_t i = 0; i < large_.size(); ++i) visit(std::string_view(large_[i].get(), largeSizes_[i]));
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;  // the last one being filled
  size_t used_ = 0;                              // of the last block
  std::vector<std::unique_ptr<char[]>> large_;   // one per text too large to share a block
  std::vector<size_t> largeSizes_;
};

// The first step of building a RuleIndex: the rules of each record, in position order, reduced to
// the keys of each alternative the record may be filed under, and every class prefix, class suffix
// and constant string of every rule (the scanner's lists, before sorting). The rules need not
// outlive add; the strings they view must outlive the index made from the filing.
class RuleFiling {
 public:
  // For about `records` records (room is kept for that many).
  explicit RuleFiling(size_t records) : expected_(records) { usesDex_.reserve(records); }
  // Files the record after the last one added (the first added is at position 0).
  void add(const RecordRuleViews& rules);
  // The same for rules that own their strings: the filing keeps copies.
  void add(const RecordRules& rules);
  // `view` set to the rule of `slot` (which holds one), its texts copies the filing keeps.
  // Throws std::bad_alloc when memory runs out.
  void keep(const RuleSlot& slot, RuleSlotView& view);
  size_t size() const { return usesDex_.size(); }

 private:
  friend class RuleIndex;
  // A key's text (a string of at most kTlvMaxStringSize bytes, or an entry's name, size and CRC
  // joined), and the alternative it is a key of.
  struct Keyed {
    Keyed(std::string_view text, uint32_t owner)
        : data(text.data()), length(static_cast<uint32_t>(text.size())), owner(owner) {}
    std::string_view text() const { return {data, length}; }
    const char* data;
    uint32_t length;
    uint32_t owner;
  };
  // A key that is the string at `entry` of the list of its kind, and its alternative.
  struct Listed {
    uint32_t entry = 0;
    uint32_t owner = 0;
  };
  // A package name narrowed to the versions low..high, and its alternative.
  struct NameRange {
    Keyed name;
    int32_t low;
    int32_t high;
  };
  // Adds the class and constant strings of `slot` to the lists; gives where they begin in the
  // list of their kind.
  size_t gather(const RuleSlotView& slot);
  std::vector<std::string_view>* listOf(FeatureList list);  // nullptr for kNone
  class Filer;
  class RangeFiler;
  // Files the keys of `rule` as a new alternative of `record`, of kind `kind`.
  void file(const FeatureRuleView& rule, uint32_t record, KeyKind kind, size_t slot,
            size_t gathered);
  uint32_t newAlternative(uint32_t record, KeyKind kind, size_t slot);
  // Once an eighth of the expected records are in, room for all of them at the rate seen so far
  // and a tenth more: the lists then grow once instead of doubling, which would hold up to twice
  // their elements at the build's peak.
  void foresee();

  size_t expected_ = 0;
  TextStore store_;  // lower-cased digests, joined entry keys, and the texts `keep` copies
  std::vector<Keyed> packageNames_, zipEntries_, digests_;
  std::vector<Keyed> packageDigests_, dexDigests_;  // SHA-256 texts, lower-cased
  bool digestsPackage_ = false;  // some record has a rule on the package's digest
  bool digestsDex_ = false;      // ... on a DEX image's digest
  std::vector<NameRange> nameRanges_;
  std::vector<Listed> prefixes_, suffixes_, constants_;
  std::vector<std::string_view> allPrefixes_, allSuffixes_;  // in decoding order
  // The distinct constant strings, and the id there of each constant in decoding order.
  StringTable constantTable_;
  std::vector<uint32_t> constantIds_;
  std::vector<std::pair<int32_t, uint32_t>> sizes_;  // a size and its alternative
  std::vector<uint32_t> onAnySuffix_;                // alternatives
  std::vector<uint32_t> ownerRecord_;                // per alternative, its record (ascending)
  std::vector<uint8_t> ownerKind_;                   // per alternative, its KeyKind
  // Per alternative, its rule's position (modulo 256: a check it leaves out only widens the
  // candidates).
  std::vector<uint8_t> ownerSlot_;
  std::vector<uint32_t> always_;  // records
  std::vector<uint8_t> usesDex_;
  std::vector<size_t> gathered_;                     // for add, per slot
  std::vector<std::pair<int32_t, int32_t>> ranges_;  // for add
};

class RuleIndex {
 public:
  RuleIndex() = default;
  // `records` at each record's position; `lists`, which must outlive the index, gathered from the
  // same rules as the scanner keeps them: prefixes ascending in byte order and unique, suffixes
  // ascending by reversedLess and unique, constants in decoding order. The same as the index of
  // the filing of every record.
  RuleIndex(const std::vector<RecordRules>& records, const FeatureStringLists& lists);
  // The index of the records filed in `filing`, over the strings gathered there.
  explicit RuleIndex(RuleFiling filing);
  RuleIndex(const RuleIndex&) = delete;
  RuleIndex& operator=(const RuleIndex&) = delete;

  // Fills prefixHits and suffixHits from the class names of features.apk (a loaded DEX needed),
  // as mergePrefixHits and mergeSuffixHits would over the sorted names. Nothing is added when
  // there is no package or its class names are not available. Stops early, with some hits
  // missing, once features.deadline has passed.
  void collectClassHits(ApkFeatures& features) const;
  // The same over given class names (any order, repeats allowed).
  void addClassHits(std::vector<std::string> names, ApkFeatures& features) const;

  // Fills constantHits with the constants that some loaded DEX image of features.apk finds by
  // binary search in its string table as stored (DexFile::findsString). Images after the one in
  // hand when features.deadline passes are not looked at.
  void collectConstantHits(ApkFeatures& features) const;

  // Whether class names or DEX strings could decide some record for this package: a record is
  // filed under a class prefix, class suffix or constant, or one of those tested in every scan or
  // found from `request` and the zip entries of features.apk has a rule on them. When not, the
  // DEX images need not be read at all.
  bool needsDex(const ApkKey& request, const ApkFeatures& features) const;

  // Whether some record has a rule on the SHA-256 of the package (digestsPackage) or of a DEX
  // image (digestsDex): only then does a scan compute them, the package's before candidates and
  // needsDex, the images' once they are loaded.
  bool digestsPackage() const { return digestsPackage_; }
  bool digestsDex() const { return digestsDex_; }

  // Positions of the candidate records for `request` (the request as scanned) and `features`
  // (hits collected, and every signer digest of the package), ascending and unique.
  std::vector<uint32_t> candidates(const ApkKey& request, const ApkFeatures& features) const;

  // The copies of texts the index keeps, for a writer of the index cache: the texts of the
  // index lie there or in the records' arena.
  const TextStore& texts() const { return store_; }
  // Hands every array of the index to `visit` in one fixed order (visit(FlatArray&),
  // visit(TextList&) or visit(bool&)): the index cache writes them in that order and reads them
  // back into views of its mapped file.
  template <class Visit>
  void visitArrays(Visit& visit);
  // Whether arrays read from anywhere have the shapes the lookups rely on; every lookup also
  // stays inside its arrays whatever they hold, and gives record positions below `records` only
  // when the arrays came from this index's own build.
  bool valid(size_t records) const;

 private:
  // The facts of a package as ids of the keys of the kinds that need no DEX image, against which
  // a candidate's other cheap rules are checked.
  struct CheapFacts {
    uint32_t name = StringTable::kAbsent;        // in byPackageName_
    uint32_t rangedName = StringTable::kAbsent;  // in byNameAndVersion_
    int32_t version = 0;
    uint32_t size = StringTable::kAbsent;  // in sizes_
    std::vector<uint32_t> certificates;    // in byCertificate_, ascending
    std::vector<uint32_t> zipEntries;      // in byZipEntry_, ascending
  };
  // The rules of a record that need no DEX image beside the one it is filed under, so that its
  // features are decoded only when all of them may hold: a group (one rule) holds when one of its
  // keys is among the package's facts.
  struct Checks {
    enum class Kind : uint8_t { kName, kRangedName, kCertificate, kSize, kZipEntry };
    struct Key {
      uint32_t group;
      Kind kind;
      uint8_t unused[3];  // zero
      uint32_t id;
      int32_t low;  // of a ranged name
      int32_t high;
    };
    FlatArray<uint32_t> records;  // ascending
    FlatArray<uint32_t> offsets;  // those of records[i]: keys[offsets[i] .. offsets[i + 1])
    FlatArray<Key> keys;          // a group's keys together
    bool hold(size_t i, const CheapFacts& facts) const;
    // Keeps the records of `sorted` (ascending) whose checks all hold.
    void filter(std::vector<uint32_t>& sorted, const CheapFacts& facts) const;
  };
  // Records filed under package names narrowed to version ranges: those of name id k are
  // ranges[offsets[k] .. offsets[k + 1]), ascending by low; highest[i] is the highest high of
  // ranges[kBlock * i .. kBlock * (i + 1)), so that a block of ranges all below a version is
  // passed over at once.
  struct VersionRanges {
    static constexpr size_t kBlock = 32;
    struct Range {
      int32_t low;
      int32_t high;
      uint32_t record;
    };
    StringTable names;
    FlatArray<uint32_t> offsets;
    FlatArray<Range> ranges;
    FlatArray<int32_t> highest;
    // The records of name id `id` (kAbsent: none) whose ranges hold `version`.
    void appendTo(uint32_t id, int32_t version, std::vector<uint32_t>& out) const;
  };
  // Records filed under the keys of one kind: those of key id k are
  // records[offsets[k] .. offsets[k + 1]).
  struct Postings {
    FlatArray<uint32_t> offsets;
    FlatArray<uint32_t> records;
    void appendTo(uint32_t key, std::vector<uint32_t>& out) const;
  };
  // Keys looked up by equal strings.
  struct StringKeys {
    StringTable table;
    Postings postings;
  };
  struct Builder;

  // Per string of each of the filing's lists, its position in classPrefixes(), classSuffixes() or
  // its id in constants_ (kAbsent when not there).
  struct Positions {
    std::vector<uint32_t> prefixes, suffixes, constants;
    size_t prefixCount = 0, suffixCount = 0;  // the distinct class prefixes and suffixes
  };
  // The tables of the keys filed in `filing`, with the lists set and `at` made from them.
  void build(RuleFiling& filing, Positions& at);
  std::vector<uint32_t> countVersionRanges(RuleFiling& filing, Builder& b);
  void buildVersionRanges(RuleFiling& filing, const std::vector<uint32_t>& nameIds, Builder& b);
  void indexPrefixes(TextList sorted);
  void indexSuffixes(TextList sorted);
  // Over the `count` names nameAt(0), nameAt(1), ... (string views).
  template <class NameAt>
  void addClassHits(size_t count, NameAt nameAt, ApkFeatures& features) const;
  void appendZipCandidates(const ApkFile& apk, std::vector<uint32_t>& out,
                           std::vector<uint32_t>& found) const;
  void buildChecks(Builder& b);
  void foundInImage(const DexFile& dex, std::vector<uint32_t>& ids) const;

  TextStore store_;                              // the copies the filing kept
  // The class prefixes, ascending in byte order and unique, and the suffixes, ascending by
  // reversedLess and unique: the texts of the tables that find them.
  const TextList& classPrefixes() const { return prefixesByLength_.texts(); }
  const TextList& classSuffixes() const { return suffixesByLength_.texts(); }

  // A prefix with a zero byte is compared as a C string: it begins only the class name equal to
  // its bytes before the zero, so it is found by that name.
  StringKeys prefixesEndingInZero_;  // postings hold positions in classPrefixes()

  // Keys found by hashing the starts (or the ends) of each name at the lengths some key has.
  AffixTable prefixesByLength_;  // found: the non-empty prefixes without a zero byte
  AffixTable suffixesByLength_;  // found: the non-empty suffixes

  // The distinct constants, each id's text its key.
  StringTable constants_;

  StringKeys byPackageName_;
  StringKeys byCertificate_;
  StringKeys byPackageDigest_;  // by lower-cased SHA-256 text
  StringKeys byDexDigest_;
  bool digestsPackage_ = false;
  bool digestsDex_ = false;
  StringKeys byZipEntry_;  // by name, size and CRC joined (zipKey)
  StringTable zipNames_;   // the names alone, views into byZipEntry_'s keys
  VersionRanges byNameAndVersion_;
  Checks checks_;
  FlatArray<int32_t> sizes_;  // ascending, unique; ids are positions
  Postings bySize_;
  Postings byPrefix_;                  // by position in classPrefixes()
  Postings bySuffix_;                  // by position in classSuffixes()
  Postings byConstant_;                // by constant id
  FlatArray<uint32_t> onAnySuffix_;  // records: MinClassSuffix of a count of at most 0
  FlatArray<uint32_t> always_;
  FlatArray<uint8_t> usesDex_;  // per record: a rule on class names or DEX strings
  bool dexKeyed_ = false;         // some record is filed under a DEX fact
};

template <class Visit>
void RuleIndex::visitArrays(Visit& visit) {
  const auto keys = [&visit](StringKeys& k) {
    k.table.visitArrays(visit);
    visit(k.postings.offsets);
    visit(k.postings.records);
  };
  const auto postings = [&visit](Postings& p) {
    visit(p.offsets);
    visit(p.records);
  };
  keys(prefixesEndingInZero_);
  prefixesByLength_.visitArrays(visit);
  suffixesByLength_.visitArrays(visit);
  constants_.visitArrays(visit);
  keys(byPackageName_);
  keys(byCertificate_);
  keys(byPackageDigest_);
  keys(byDexDigest_);
  visit(digestsPackage_);
  visit(digestsDex_);
  keys(byZipEntry_);
  zipNames_.visitArrays(visit);
  byNameAndVersion_.names.visitArrays(visit);
  visit(byNameAndVersion_.offsets);
  visit(byNameAndVersion_.ranges);
  visit(byNameAndVersion_.highest);
  visit(checks_.records);
  visit(checks_.offsets);
  visit(checks_.keys);
  visit(sizes_);
  postings(bySize_);
  postings(byPrefix_);
  postings(bySuffix_);
  postings(byConstant_);
  visit(onAnySuffix_);
  visit(always_);
  visit(usesDex_);
  visit(dexKeyed_);
}

}  // namespace kiln

#endif  // AMSCAN_ENGINE_RULE_INDEX_H_
