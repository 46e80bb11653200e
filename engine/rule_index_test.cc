// The rule index against the plain scan it replaces: the linear class-name merges, one binary
// search per constant, and every record's rules tested in turn. Random databases and packages
// over a small vocabulary, so that rules and packages meet often, with the bytes that need care
// (zero bytes, bytes of 0x80 and above, empty strings) and DEX string tables out of order.
#include "engine/rule_index.h"

#include "engine/class_merge.h"
#include "engine/index_cache.h"
#include "engine/plain_scan.h"
#include "engine/scanner.h"
#include "engine/verdict.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::TempDir;
using Strings = std::vector<std::string>;

// Draws come from a seeded std::mt19937, so on one build a failing round comes back with the same
// data and the round number in its trace is enough to find it. Where one call draws twice in its
// arguments, C++ leaves the order open, so another compiler may build other data from the same
// seed.
class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  // Gives 0 .. n - 1; the distribution includes both bounds, hence n - 1. n must be at least 1:
  // for 0 the subtraction wraps and the range becomes all of size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(engine_); }
  // below(100) gives 0 .. 99, so 30 holds for 0 .. 29, a percent of 0 never holds and 100 always
  // does.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& list) {
    // The list must not be empty. The result refers into the list, so a caller that passes a
    // temporary list must copy the element within the same statement.
    return list[below(list.size())];
  }
  Strings some(const Strings& vocabulary, size_t most) {
    // Between 0 and `most` strings, both included, each drawn on its own: the result may be empty
    // or repeat a word.
    Strings out(below(most + 1));
    for (std::string& s : out) s = pick(vocabulary);
    return out;
  }
  std::mt19937& engine() { return engine_; }

 private:
  std::mt19937 engine_;
};

// Pieces that make class names, prefixes and suffixes meet in many ways.
const Strings kPieces = {"a", "b", "com.", "x.", "Ab", "\x80", "\xff", "$1", "."};

// Joins 0 .. `most` pieces, so the text may be empty. With `zeros`, about one text in ten also
// gets a zero byte anywhere from its start to its end; an empty text then becomes a single zero
// byte.
std::string joined(Random& random, size_t most, bool zeros) {
  std::string text;
  const size_t n = random.below(most + 1);
  for (size_t i = 0; i < n; ++i) text += random.pick(kPieces);
  if (zeros && random.chance(10)) text.insert(random.below(text.size() + 1), 1, '\0');
  return text;
}

Strings joinedList(Random& random, size_t count, size_t most, bool zeros) {
  Strings out(count);
  for (std::string& s : out) s = joined(random, most, zeros);
  return out;
}

// What the scan found before the index: the merges over the sorted names.
void mergedClassHits(Strings names, const FeatureStringLists& lists, ApkFeatures& features) {
  // The order of steps matters: the strings are sorted and made unique first, since both move
  // them, and only then are the views in `reversed` taken. `names` must stay untouched until the
  // suffix merge is done.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string_view> reversed(names.begin(), names.end());
  std::sort(reversed.begin(), reversed.end(), reversedLess);
  mergePrefixHits(lists.classPrefixes, names, features.prefixHits);
  mergeSuffixHits(lists.classSuffixes, reversed, features.suffixHits);
}

// The index's class hits over `names` (into `hits` when given) are those of the merges.
::testing::AssertionResult classHitsAreTheMerges(const Strings& names,
                                                 const FeatureStringLists& lists,
                                                 ApkFeatures* hits = nullptr) {
  // No records are needed, because class hits depend on the lists alone. The index keeps views
  // into `lists`, which the caller holds for the whole call.
  const RuleIndex index({}, lists);
  ApkFeatures byIndex, byMerge;
  index.addClassHits(names, byIndex);
  mergedClassHits(names, lists, byMerge);
  // The sets themselves are compared; the message gives only their sizes, which can be equal when
  // the hits differ.
  if (byIndex.prefixHits != byMerge.prefixHits || byIndex.suffixHits != byMerge.suffixHits) {
    return ::testing::AssertionFailure()
           << "index: " << byIndex.prefixHits.size() << " prefix and " << byIndex.suffixHits.size()
           << " suffix hits; merges: " << byMerge.prefixHits.size() << " and "
           << byMerge.suffixHits.size();
  }
  // Handed out only on success, so after a mismatch the caller's features stay as they were.
  if (hits != nullptr) *hits = std::move(byIndex);
  return ::testing::AssertionSuccess();
}

FeatureStringLists sortedLists(Strings prefixes, Strings suffixes, Strings constants) {
  FeatureStringLists lists{std::move(prefixes), std::move(suffixes), std::move(constants)};
  // The index expects prefixes in byte order and suffixes in reversedLess order, each without
  // repeats, so callers may pass random lists with duplicates. Constants keep the order given,
  // which stands for decoding order.
  sortUniqueByBytes(lists.classPrefixes);
  sortUniqueReversed(lists.classSuffixes);
  return lists;
}

TEST(RuleIndexTest, ClassHitsEqualTheMergesOnRandomNames) {
  Random random(14);
  // Keys of many lengths against few names, and keys of few lengths against many names.
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const bool manyLengths = round % 2 == 0;
    // Even rounds take 20 .. 39 keys against 0 .. 3 names, odd rounds 0 .. 3 keys against 0 .. 299
    // names, so an empty key list and an empty name list both come up.
    const size_t keys = manyLengths ? 20 + random.below(20) : random.below(4);
    const size_t pieces = manyLengths ? 6 : 3;
    const FeatureStringLists lists = sortedLists(joinedList(random, keys, pieces, true),
                                                 joinedList(random, keys, pieces, true), {});
    const Strings names =
        joinedList(random, manyLengths ? random.below(4) : random.below(300), 5, true);
    ASSERT_TRUE(classHitsAreTheMerges(names, lists));
  }
}

// Keys cut from the names themselves, so that many names begin or end with keys of many lengths
// and the search by length goes deep before it may stop.
TEST(RuleIndexTest, ClassHitsEqualTheMergesForKeysCutFromTheNames) {
  Random random(1415);
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const Strings names = joinedList(random, 1 + random.below(60), 8, true);
    Strings prefixes, suffixes;
    for (size_t k = random.below(30); k > 0; --k) {
      const std::string& name = random.pick(names);
      // The count runs from 0 to size + 1, and substr cuts it to what is there. For a name of 5
      // bytes, 0 gives the empty prefix, and 5 and 6 both give the whole name.
      prefixes.push_back(name.substr(0, random.below(name.size() + 2)));
      // The start may be at most size, which gives the empty suffix; substr throws
      // std::out_of_range for a start beyond that.
      suffixes.push_back(name.substr(random.below(name.size() + 1)));
    }
    const FeatureStringLists lists = sortedLists(prefixes, suffixes, {});
    ASSERT_TRUE(classHitsAreTheMerges(names, lists));
  }
}

// So many keys that only the first length's starts fit in the cache-sized filter: the later
// lengths are looked up in the larger one.
TEST(RuleIndexTest, ClassHitsEqualTheMergesWithKeysBeyondTheNearFilter) {
  Random random(1416);
  const Strings names = joinedList(random, 3000, 10, true);
  Strings prefixes = joinedList(random, 150000, 9, false);
  Strings suffixes = joinedList(random, 150000, 9, false);
  // Random keys alone need not meet the names often. These cuts each begin or end a name, so the
  // comparison has many real hits to get right.
  for (int k = 0; k < 3000; ++k) {
    const std::string& name = random.pick(names);
    prefixes.push_back(name.substr(0, random.below(name.size() + 2)));
    suffixes.push_back(name.substr(random.below(name.size() + 1)));
  }
  ApkFeatures hits;
  ASSERT_TRUE(classHitsAreTheMerges(names, sortedLists(prefixes, suffixes, {}), &hits));
  // Guards against agreement on next to nothing: two empty results would also be equal.
  EXPECT_GT(hits.prefixHits.size(), 1000u);
  EXPECT_GT(hits.suffixHits.size(), 1000u);
}

TEST(RuleIndexTest, ClassHitsOfSharedAndNestedPrefixes) {
  const FeatureStringLists lists = sortedLists(
      {"", "com.", "com.a.", "com.a.b.", "com.ab", "com.b.", "org.", std::string("co\0x", 4)},
      {"Foo", "a.Foo", "Bar",
       "\x80"
       "Foo",
       "oo"},
      {});
  // "" begins every name, while "org." is longer than "org" and stays out. The prefix "co\0x"
  // counts as "co" and so hits the name "co" only; its length of 4 is given because a plain
  // literal would end at the zero. "\x80" stands apart from "Foo" because F is a hex digit and
  // would join the escape.
  const Strings names = {"com.a.b.C",
                         "com.abc",
                         "co",
                         "x.a.Foo",
                         "\x80"
                         "Foo",
                         "org"};
  ApkFeatures byIndex;
  EXPECT_TRUE(classHitsAreTheMerges(names, lists, &byIndex));
  EXPECT_EQ(byIndex.prefixHits, (std::set<std::string>{"", "com.", "com.a.", "com.a.b.", "com.ab",
                                                       std::string("co\0x", 4)}));
  EXPECT_EQ(byIndex.suffixHits, (std::set<std::string>{"Foo", "a.Foo",
                                                       "\x80"
                                                       "Foo",
                                                       "oo"}));
}

// The entries of every random package hold "x" or, for the manifest, "manifest".
const Strings kEntryNames = {"AndroidManifest.xml", "res/x.png", "lib/a.so", "key", "zz", ""};
const std::vector<int32_t> kEntrySizes = {-1, -1, 1, 8, 2, -7};
const Strings kEntryCrcs = {"*", "*", "8cdc1683", "8CDC1683", "a6fa6840", "0", "08cdc1683"};

// Version ranges that meet the request's versions 0..4 and often pass beside them.
ApkVersion randomVersions(Random& random) {
  ApkVersion rule;
  for (size_t k = 1 + random.below(2); k > 0; --k) {
    const auto low = static_cast<int32_t>(random.below(6)) - 1;
    rule.lows.push_back(low);
    rule.highs.push_back(low + static_cast<int32_t>(random.below(3)));
  }
  if (random.chance(10)) rule.highs.pop_back();
  return rule;
}

// One random record of 1..3 rules of any kind, now and then one that cannot decode or whose type
// names no kind; or a package name narrowed to version ranges, beside another rule now and then.
MalwareRecord randomRecord(Random& random, int32_t id, const Strings& words) {
  MalwareRecord record;
  record.id = id;
  record.category = static_cast<int32_t>(random.pick(std::vector<size_t>{1, 2, 3, 3, 7}));
  record.priority = static_cast<int32_t>(random.below(3));
  record.text5 = "name-" + std::to_string(id);
  if (random.chance(20)) {
    for (const FeatureRule& rule :
         {FeatureRule(PackageName{random.some(words, 2)}), FeatureRule(randomVersions(random))}) {
      FeatureHeader header;
      header.type = featureType(rule);
      EXPECT_EQ(encodeFeatureRule(rule, header.blob), kDbOk);
      record.features.push_back(header);
    }
  }
  const size_t count = record.features.empty() ? 1 + random.below(3) : random.below(2);
  for (size_t k = 0; k < count; ++k) {
    const int32_t sizes[] = {0, 1000, 2000};
    const auto type = static_cast<int32_t>(kFirstFeatureType + random.below(9));
    FeatureRule rule;
    switch (type) {
      case PackageName::kType:
        rule = PackageName{random.some(words, 2)};
        break;
      case CertMd5::kType:
        rule = CertMd5{random.some({"abc", "ABC", "", "x\0y"}, 2)};
        break;
      case ApkSize::kType:
        rule = ApkSize{{random.pick(std::vector<int32_t>(sizes, sizes + 3))}};
        break;
      case ClassPrefix::kType:
        rule = ClassPrefix{joinedList(random, random.below(3), 2, false)};
        break;
      case ClassSuffix::kType:
        rule = ClassSuffix{joinedList(random, random.below(3), 2, false)};
        break;
      case ZipEntry::kType:
        rule =
            ZipEntry{random.pick(kEntryNames), random.pick(kEntrySizes), random.pick(kEntryCrcs)};
        break;
      case ConstantString::kType:
        rule = ConstantString{random.some(words, 2)};
        break;
      case ApkVersion::kType:
        rule = randomVersions(random);
        break;
      default:
        rule = MinClassSuffix{static_cast<int32_t>(random.below(3)) - 1,
                              joinedList(random, random.below(3), 2, false)};
        break;
    }
    FeatureHeader header;
    header.type = random.chance(3) ? 1234 : type;
    EXPECT_EQ(encodeFeatureRule(rule, header.blob), kDbOk);
    if (random.chance(3)) header.blob = {1, 2, 3};
    record.features.push_back(header);
  }
  return record;
}

// Turns "com.a" into "Lcom/a;", the form in which a DEX file names a class.
std::string descriptorOf(std::string dotted) {
  std::replace(dotted.begin(), dotted.end(), '.', '/');
  return "L" + dotted + ";";
}

uint32_t u32At(const fixtures::Bytes& bytes, size_t offset) {
  // Little-endian, as DEX stores its integers. Each byte is widened to uint32_t before the shift,
  // since a byte of 0x80 or more shifted by 24 would not fit a signed int. All four bytes must lie
  // within `bytes`.
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// A DEX image of random classes and strings; with `disorder`, two string ids swapped so that the
// table is out of byte order.
fixtures::Bytes randomDex(Random& random, const Strings& words, bool disorder, size_t filler) {
  fixtures::DexBuilder dex;
  const size_t classes = 1 + random.below(6);
  for (size_t i = 0; i < classes; ++i) {
    std::string name = joined(random, 4, false);
    if (name.empty()) name = "a";
    dex.addClass(descriptorOf(name));
  }
  for (const std::string& w : random.some(words, 5)) dex.addString(w);
  for (size_t i = 0; i < filler; ++i) dex.addString("filler-" + std::to_string(i));
  fixtures::Bytes bytes = dex.build();
  // The DEX header holds the number of string ids at byte 56 and the offset of their table at byte
  // 60; each id is a 4-byte offset to its string.
  const uint32_t count = u32At(bytes, 56), offset = u32At(bytes, 60);
  if (disorder && count >= 2) {
    // i and j may be equal, which leaves the table as it was. Otherwise a binary search can miss a
    // string the table holds, and the index must miss the same ones.
    const uint32_t i = static_cast<uint32_t>(random.below(count));
    const uint32_t j = static_cast<uint32_t>(random.below(count));
    const uint32_t a = u32At(bytes, offset + 4 * i), b = u32At(bytes, offset + 4 * j);
    fixtures::putU32At(bytes, offset + 4 * i, b);
    fixtures::putU32At(bytes, offset + 4 * j, a);
  }
  return bytes;
}

std::string randomPackage(Random& random, const TempDir& dir, int n, const Strings& words) {
  const std::string path = dir.file("p" + std::to_string(n) + ".apk");
  if (random.chance(5)) return path;  // no such file
  fixtures::ZipBuilder zip;
  zip.addStored("AndroidManifest.xml", "manifest");
  const bool disorder = random.chance(30);
  const size_t filler = random.chance(30) ? 300 : 0;  // few constants against a large table
  if (random.chance(90)) zip.addDeflated("classes.dex", randomDex(random, words, disorder, filler));
  if (random.chance(40)) zip.addDeflated("classes2.dex", randomDex(random, words, disorder, 0));
  for (const std::string& w : random.some(kEntryNames, 3)) {
    if (!w.empty() && w != "AndroidManifest.xml") zip.addStored(w, "x");
  }
  for (const std::string& w : random.some(words, 2)) zip.addStored(w, "x");
  EXPECT_TRUE(zip.writeFile(path));
  return path;
}

// The scan before the index: every record tested, hits from the merges and per-constant searches.
struct PlainScan {
  ApkFeatures features;
  std::vector<size_t> matching;
  AvScanResult result;
};

PlainScan plainScan(const Scanner& scanner, const FeatureStringLists& lists, ApkKey request) {
  PlainScan plain;
  ApkFeatures& f = plain.features;
  f.apk = std::make_unique<ApkFile>(ApkOptions());
  if (f.apk->open(request.apkPath) != kApkOk) {
    f.apk.reset();
  } else {
    std::string digest;
    if (request.certMd5.empty() && f.apk->certificateMd5(digest) == kApkOk) {
      request.certMd5 = digest;
      for (const SignerIdentityReport& signer : f.apk->report().signers) {
        f.signerDigests.push_back(signer.md5);
      }
    }
    if (f.apk->loadClassesDex() == kApkOk) {
      collectClassHits(f, lists.classPrefixes, lists.classSuffixes);
      collectConstantHits(f, lists.constantStrings);
    }
  }
  const std::vector<RecordRules>& rules = plainRules(scanner.records());
  for (size_t c = 0; c < rules.size(); ++c) {
    if (matchRecord(rules[c], request, f)) plain.matching.push_back(c);
  }
  plain.result.apkKey = request;
  const std::optional<size_t> chosen = chooseVerdict(scanner.database().records, plain.matching);
  fillVerdict(chosen ? scanner.database().records[*chosen] : MalwareRecord{}, plain.result);
  return plain;
}

RecordRules rulesOf(std::vector<FeatureRule> rules) {
  RecordRules slots;
  for (FeatureRule& rule : rules) slots.push_back({featureType(rule), std::move(rule)});
  return slots;
}

// A record is a candidate only when its whole key matches: an entry's name with its size and CRC,
// a package name with a version range; and a record is filed under its rarest key, so that a
// common one (a popular signer) beside a key the package lacks makes no candidate.
TEST(RuleIndexTest, CandidatesAreTheRecordsWhoseWholeKeyMatches) {
  TempDir dir;
  fixtures::ZipBuilder zip;
  zip.addStored("AndroidManifest.xml", "manifest");  // 8 bytes, CRC-32 a6fa6840
  ASSERT_TRUE(zip.writeFile(dir.file("a.apk")));
  ApkFeatures features;
  features.apk = std::make_unique<ApkFile>(ApkOptions());
  ASSERT_EQ(features.apk->open(dir.file("a.apk")), kApkOk);
  ApkKey request;
  request.packageName = "com.a";
  request.versionCode = 4;
  request.certMd5 = "ABC";

  struct Case {
    FeatureRule rule;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {ZipEntry{"AndroidManifest.xml", 8, "a6fa6840"}, true},
      {ZipEntry{"AndroidManifest.xml", -1, "A6FA6840"}, true},
      {ZipEntry{"AndroidManifest.xml", 8, "*"}, true},
      {ZipEntry{"AndroidManifest.xml", -1, "*"}, true},
      {ZipEntry{"AndroidManifest.xml", 9, "*"}, false},
      {ZipEntry{"AndroidManifest.xml", 8, "a6fa6841"}, false},
      {ZipEntry{"AndroidManifest.xml", -1, "0a6fa6840"}, false},
      {ZipEntry{"classes.dex", -1, "*"}, false},
  };
  std::vector<RecordRules> records;
  for (const Case& c : cases) records.push_back(rulesOf({c.rule}));
  const size_t ranged = records.size();
  records.push_back(rulesOf({PackageName{{"com.a"}}, ApkVersion{{1, 3}, {2, 5}}}));
  records.push_back(rulesOf({PackageName{{"com.a"}}, ApkVersion{{5, 0}, {9, 3}}}));
  const size_t signed_ = records.size();
  Strings prefixes;
  for (int k = 0; k < 20; ++k) {
    prefixes.push_back("p" + std::to_string(k) + ".");
    records.push_back(rulesOf({CertMd5{{"abc"}}, ClassPrefix{{prefixes.back()}}}));
  }
  // Filed under their prefixes, rarer than their digests: the digest is then checked before the
  // record is a candidate.
  const size_t checked = records.size();
  records.push_back(rulesOf({CertMd5{{"abc"}}, ClassPrefix{{"r."}}}));
  records.push_back(rulesOf({ClassPrefix{{"s."}}, CertMd5{{"def"}}}));
  records.push_back(rulesOf({CertMd5{{"def"}}, ClassPrefix{{"t."}}}));
  prefixes.insert(prefixes.end(), {"r.", "s.", "t."});
  features.prefixHits = {"r.", "s."};
  const FeatureStringLists lists = sortedLists(prefixes, {}, {});
  const RuleIndex index(records, lists);
  const std::vector<uint32_t> found = index.candidates(request, features);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(std::binary_search(found.begin(), found.end(), c), cases[c].candidate);
  }
  EXPECT_TRUE(std::binary_search(found.begin(), found.end(), ranged));
  EXPECT_FALSE(std::binary_search(found.begin(), found.end(), ranged + 1));
  EXPECT_EQ(std::count_if(found.begin(), found.end(),
                          [&](uint32_t c) { return c >= signed_ && c < checked; }),
            0);
  EXPECT_TRUE(std::binary_search(found.begin(), found.end(), checked));
  EXPECT_FALSE(std::binary_search(found.begin(), found.end(), checked + 1));
  EXPECT_FALSE(std::binary_search(found.begin(), found.end(), checked + 2));
}

// Digests are looked up, not compared one by one: of many digest records only those listing the
// package's or an image's digest (in either case) are candidates; the index says which digests a
// scan must compute.
TEST(RuleIndexTest, DigestRecordsAreCandidatesOnlyForTheirDigest) {
  const std::string package(64, 'a');
  const std::string image(64, 'b');
  std::vector<RecordRules> records;
  for (int k = 0; k < 1000; ++k) {
    std::string other = std::to_string(k);
    other.resize(64, 'c');
    records.push_back(rulesOf({PackageSha256{{other}}}));
    records.push_back(rulesOf({DexSha256{{other}}}));
  }
  const size_t first = records.size();
  records.push_back(rulesOf({PackageSha256{{std::string(64, 'A')}}}));
  records.push_back(rulesOf({DexSha256{{"x", image}}}));
  records.push_back(rulesOf({PackageName{{"com.a"}}, PackageSha256{{package}}}));
  const RuleIndex index(records, FeatureStringLists{});
  EXPECT_TRUE(index.digestsPackage());
  EXPECT_TRUE(index.digestsDex());
  ApkKey request;
  request.packageName = "com.b";
  ApkFeatures features;
  features.packageSha256 = package;
  features.dexSha256 = {{"classes.dex", std::string(64, 'd')}, {"classes2.dex", image}};
  EXPECT_EQ(
      index.candidates(request, features),
      (std::vector<uint32_t>{static_cast<uint32_t>(first), static_cast<uint32_t>(first + 1)}));
  EXPECT_TRUE(index.needsDex(request, features));

  const RuleIndex names({rulesOf({PackageName{{"com.a"}}})}, FeatureStringLists{});
  EXPECT_FALSE(names.digestsPackage());
  EXPECT_FALSE(names.digestsDex());
  // A record that can never match still has its rules explained, so its digests are computed.
  const RuleIndex never({rulesOf({PackageName{}, PackageSha256{{package}}})}, FeatureStringLists{});
  EXPECT_TRUE(never.digestsPackage());
  EXPECT_FALSE(never.digestsDex());
}

TEST(RuleIndexTest, ScansEqualThePlainLoopOnRandomDatabasesAndPackages) {
  TempDir dir;
  Random random(1414);
  const Strings words = {"", "com.a", "res/x.png", "key", "Key", "lib/a.so", "\x80z", "zz"};
  int packageNumber = 0;
  for (int db = 0; db < 40; ++db) {
    SCOPED_TRACE(db);
    AmfDatabase database;
    database.path = dir.file("amf" + std::to_string(db) + ".db");
    const size_t records = 1 + random.below(db < 5 ? 3 : 40);
    for (size_t c = 0; c < records; ++c) {
      database.records.push_back(randomRecord(random, static_cast<int32_t>(c + 1), words));
    }
    ASSERT_EQ(saveDatabase(database, defaultPassphrase()), kDbOk);
    Scanner scanner(database.path, ScanOptions());
    ASSERT_TRUE(scanner.initialize().ok());
    const FeatureStringLists lists = plainLists(scanner.records());
    const RuleIndex index(plainRules(scanner.records()), lists);

    for (int p = 0; p < 12; ++p) {
      SCOPED_TRACE(p);
      ApkKey request;
      request.packageName = random.pick(words);
      request.certMd5 = random.pick(Strings{"", "", "abc", "aBc", "x"});
      request.versionCode = static_cast<int32_t>(random.below(5));
      request.apkSize = random.chance(50) ? 1000 : 3;
      request.apkPath = randomPackage(random, dir, packageNumber++, words);

      const PlainScan plain = plainScan(scanner, lists, request);
      ApkFeatures features;
      features.apk = std::make_unique<ApkFile>(ApkOptions());
      if (features.apk->open(request.apkPath) != kApkOk) features.apk.reset();
      if (features.apk != nullptr && features.apk->loadClassesDex() == kApkOk) {
        index.collectClassHits(features);
        index.collectConstantHits(features);
      }
      EXPECT_EQ(features.prefixHits, plain.features.prefixHits);
      EXPECT_EQ(features.suffixHits, plain.features.suffixHits);
      EXPECT_EQ(features.constantHits, plain.features.constantHits);
      const std::vector<uint32_t> candidates = index.candidates(plain.result.apkKey, features);
      for (const size_t c : plain.matching) {
        EXPECT_TRUE(std::binary_search(candidates.begin(), candidates.end(), c)) << "record " << c;
      }
      AvScanResult result;
      EXPECT_EQ(scanner.scanPackage(request, result), 0);
      // The plain loop gives the verdict only; what the scan could read is compared elsewhere.
      result.analysisStatus = kAnalysisComplete;
      result.analysisReason.clear();
      EXPECT_EQ(result, plain.result);
    }
  }
}

// The same random databases scanned three ways: built in memory without a cache, built with one
// (which writes it), and mapped from it. The verdicts and what each scan read are the same.
TEST(RuleIndexTest, ScansFromTheIndexCacheEqualScansOfTheBuiltIndex) {
  TempDir dir;
  Random random(2718);
  const Strings words = {"", "com.a", "res/x.png", "key", "Key", "lib/a.so", "\x80z", "zz"};
  ScanOptions cached;
  cached.indexCacheDirectory = dir.file("cache");
  int packageNumber = 0;
  for (int db = 0; db < 15; ++db) {
    SCOPED_TRACE(db);
    AmfDatabase database;
    database.path = dir.file("amf" + std::to_string(db) + ".db");
    const size_t records = 1 + random.below(db < 3 ? 3 : 40);
    for (size_t c = 0; c < records; ++c) {
      database.records.push_back(randomRecord(random, static_cast<int32_t>(c + 1), words));
    }
    ASSERT_EQ(saveDatabase(database, defaultPassphrase()), kDbOk);
    Scanner built(database.path, ScanOptions());
    Scanner writing(database.path, cached);
    Scanner mapped(database.path, cached);
    ASSERT_TRUE(built.initialize().ok());
    ASSERT_TRUE(writing.initialize().ok());
    ASSERT_TRUE(mapped.initialize().ok());
    EXPECT_FALSE(writing.fromIndexCache());
    ASSERT_TRUE(mapped.fromIndexCache());
    ASSERT_EQ(mapped.records().size(), built.records().size());
    for (size_t c = 0; c < records; ++c) {
      EXPECT_EQ(mapped.records().record(c), built.records().record(c));
    }
    for (int p = 0; p < 10; ++p) {
      SCOPED_TRACE(p);
      ApkKey request;
      request.packageName = random.pick(words);
      request.certMd5 = random.pick(Strings{"", "", "abc", "aBc", "x"});
      request.versionCode = static_cast<int32_t>(random.below(5));
      request.apkSize = random.chance(50) ? 1000 : 3;
      request.apkPath = randomPackage(random, dir, packageNumber++, words);
      AvScanResult fromBuilt, fromWriting, fromMapped;
      ScanExplanation whyBuilt, whyMapped;
      whyBuilt.everyRule = whyMapped.everyRule = true;
      ScanReport reportBuilt, reportMapped;
      built.scanPackage(request, nullptr, fromBuilt, &reportBuilt, &whyBuilt);
      writing.scanPackage(request, fromWriting);
      mapped.scanPackage(request, nullptr, fromMapped, &reportMapped, &whyMapped);
      EXPECT_EQ(fromMapped, fromBuilt);
      EXPECT_EQ(fromWriting, fromBuilt);
      EXPECT_EQ(whyMapped.ruleHolds, whyBuilt.ruleHolds);
      EXPECT_EQ(whyMapped.matches.size(), whyBuilt.matches.size());
    }
  }
}

}  // namespace
}  // namespace kiln
