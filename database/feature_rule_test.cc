/*
 * Checks the feature rule codec from three sides: rules encoded and decoded back, packets
 * assembled by hand with TlvOutputStream, and blobs damaged at random. The table kEveryKind
 * supplies one rule per kind to the round trip and to the comparison of the two decoders. Failure
 * cases start from an `out` and lists that already hold something, so that a partial write would
 * show. Owning and in-place rules are different types, so they are turned into lists of texts by
 * Render before they are compared.
 */
#include "database/feature_rule.h"

#include "codec/tlv_output_stream.h"
#include "database/amf_database.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

namespace kiln {
namespace {

// Writes a one-entry map straight to the stream, without UniAttribute, so expected bytes do not
// come from the encoder under test and the key may be something other than "ft".
Bytes packetOf(const std::string& key, const Bytes& value) {
  TlvOutputStream packet;
  packet.writeBytesMap({{key, value}}, 0);
  return packet.toBytes();
}

// The order matters, since the test below compares each position with the variant's index. Among
// the values are empty texts, a duplicate prefix, negative numbers and the largest int32, which
// all have to survive a round trip.
const FeatureRule kEveryKind[] = {
    PackageName{{"com.a", "", "com.b"}},
    CertMd5{{"0123456789ABCDEF0123456789abcdef"}},
    ApkSize{{0, -1, 40000, 2147483647}},
    ClassPrefix{{"Lcom/evil/", "Lcom/evil/"}},
    ClassSuffix{{"/Pay;", "/Sms;"}},
    ZipEntry{"assets/payload.bin", -1, "*"},
    ConstantString{{"one|two", "back\\slash", ""}},
    ApkVersion{{10, 30}, {20, 0}},
    MinClassSuffix{5, {"/A;", "/B;"}},
    PackageSha256{{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
    DexSha256{{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "AB"}},
};

// The table above holds a rule of every kind, in type order.
TEST(FeatureRuleTest, EveryKindHasARuleInTheTable) {
  ASSERT_EQ(std::size(kEveryKind), std::variant_size_v<FeatureRule>);
  // With the sizes equal, matching each index to its position rules out both a missing and a
  // repeated kind.
  for (size_t i = 0; i < std::size(kEveryKind); ++i) EXPECT_EQ(kEveryKind[i].index(), i);
}

TEST(FeatureRuleTest, EveryKindDecodesBackFromItsBlobAndFeedsItsList) {
  for (const FeatureRule& rule : kEveryKind) {
    int32_t type = featureType(rule);
    SCOPED_TRACE(featureKindName(type));
    Bytes blob;
    ASSERT_EQ(encodeFeatureRule(rule, blob), kDbOk);
    FeatureStringLists lists;
    // A list that is not empty at the start shows that decoding appends: ClassSuffix has to leave
    // "already", "/Pay;", "/Sms;".
    lists.classSuffixes = {"already"};
    std::optional<FeatureRule> out;
    ASSERT_EQ(decodeFeatureHeader(lists, type, blob, out), kDbOk);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, rule);

    FeatureStringLists expected;
    expected.classSuffixes = {"already"};
    if (auto* r = std::get_if<ClassPrefix>(&rule)) expected.classPrefixes = r->prefixes;
    if (auto* r = std::get_if<ClassSuffix>(&rule)) {
      expected.classSuffixes.insert(expected.classSuffixes.end(), r->suffixes.begin(),
                                    r->suffixes.end());
    }
    if (auto* r = std::get_if<MinClassSuffix>(&rule)) {
      expected.classSuffixes.insert(expected.classSuffixes.end(), r->suffixes.begin(),
                                    r->suffixes.end());
    }
    if (auto* r = std::get_if<ConstantString>(&rule)) expected.constantStrings = r->strings;
    // All three lists are compared for each kind, so a rule that feeds the wrong list fails, as
    // does one that should feed none.
    EXPECT_EQ(lists.classPrefixes, expected.classPrefixes);
    EXPECT_EQ(lists.classSuffixes, expected.classSuffixes);
    EXPECT_EQ(lists.constantStrings, expected.constantStrings);
  }
}

// Pins the bytes themselves: name, size and checksum text at tags 0, 1 and 2 inside a struct at
// tag 0. A change of tags made in reader and writer alike would pass the round trip but fail here.
TEST(FeatureRuleTest, BlobIsAnFtPacketHoldingTheRecordStruct) {
  TlvOutputStream value;
  value.writeHead(kTlvStructBegin, 0);
  value.writeString("x", 0);
  value.writeInt32(-1, 1);
  value.writeString("3F2A", 2);
  value.writeHead(kTlvStructEnd, 0);
  Bytes blob;
  ASSERT_EQ(encodeFeatureRule(ZipEntry{"x", -1, "3F2A"}, blob), kDbOk);
  EXPECT_EQ(blob, packetOf("ft", value.toBytes()));
}

TEST(FeatureRuleTest, KindNamesAndTypesMapBothWays) {
  // Spelled out here instead of taken from the records' kKindName, so renaming a kind fails the
  // test. The names stand in type order, 1001 first.
  const char* names[] = {"PackageName",    "CertMd5",       "ApkSize",        "ClassPrefix",
                         "ClassSuffix",    "ZipEntry",      "ConstantString", "ApkVersion",
                         "MinClassSuffix", "PackageSha256", "DexSha256"};
  for (int32_t type = kFirstFeatureType; type <= kLastFeatureType; ++type) {
    const char* name = names[type - kFirstFeatureType];
    EXPECT_STREQ(featureKindName(type), name);
    EXPECT_EQ(featureTypeByName(name), type);
  }
  // 1000 and 1012 are the nearest types outside the range, one at each end.
  EXPECT_EQ(featureKindName(1000), nullptr);
  EXPECT_EQ(featureKindName(1012), nullptr);
  // Names match by exact case, and an empty name is no kind.
  EXPECT_EQ(featureTypeByName("packagename"), kNoFeatureType);
  EXPECT_EQ(featureTypeByName(""), kNoFeatureType);
}

TEST(FeatureRuleTest, TypeOfNoKindIsNoErrorAndGivesNoRule) {
  Bytes good;
  ASSERT_EQ(encodeFeatureRule(ClassPrefix{{"Lx/"}}, good), kDbOk);
  for (int32_t type : {0, 1000, 1012, -1001}) {
    // A good blob and a byte that is no packet must give the same result, because the type is
    // rejected before the blob is looked at.
    for (const Bytes& blob : {good, Bytes{0xFF}}) {
      SCOPED_TRACE(type);
      FeatureStringLists lists;
      std::optional<FeatureRule> out;
      EXPECT_EQ(decodeFeatureHeader(lists, type, blob, out), kDbOk);
      EXPECT_FALSE(out.has_value());
      EXPECT_TRUE(lists.classPrefixes.empty());
    }
  }
}

TEST(FeatureRuleTest, BlobThatDoesNotDecodeGivesMinusTwoAndAddsNothing) {
  // Puts a list of ints at tag 0, where ClassPrefix expects its list of strings.
  TlvOutputStream ints;
  ints.writeHead(kTlvStructBegin, 0);
  ints.writeInt32List({1, 2}, 0);
  ints.writeHead(kTlvStructEnd, 0);
  // Leaves out the closing kTlvStructEnd, so the value stops inside the record.
  TlvOutputStream unterminated;
  unterminated.writeHead(kTlvStructBegin, 0);
  unterminated.writeStringList({"Lx/"}, 0);
  // Writes the suffixes at tag 1 and nothing at tag 0, so a required field is absent although the
  // struct is well formed.
  TlvOutputStream noMinCount;
  noMinCount.writeHead(kTlvStructBegin, 0);
  noMinCount.writeStringList({"/A;"}, 1);
  noMinCount.writeHead(kTlvStructEnd, 0);
  Bytes classPrefix;
  // The "cut packet" case drops the last two bytes of this blob, so it must have been encoded
  // first.
  ASSERT_EQ(encodeFeatureRule(ClassPrefix{{"Lx/"}}, classPrefix), kDbOk);
  struct Case {
    const char* name;
    int32_t type;
    Bytes blob;
  };
  const Case cases[] = {
      {"empty blob", ClassPrefix::kType, {}},
      {"not a packet", ClassPrefix::kType, {0x05, 0x01}},
      {"other key, no ft", ClassPrefix::kType, packetOf("fx", ints.toBytes())},
      {"ints where strings belong", ClassPrefix::kType, packetOf("ft", ints.toBytes())},
      {"struct without its end", ClassPrefix::kType, packetOf("ft", unterminated.toBytes())},
      {"required minCount missing", MinClassSuffix::kType, packetOf("ft", noMinCount.toBytes())},
      {"cut packet", ClassPrefix::kType, Bytes(classPrefix.begin(), classPrefix.end() - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureStringLists lists;
    lists.classPrefixes = {"kept"};
    // Holds a rule of another kind beforehand, so both overwriting and resetting `out` on failure
    // would be noticed.
    std::optional<FeatureRule> out = ApkSize{{1}};
    EXPECT_EQ(decodeFeatureHeader(lists, c.type, c.blob, out), kDbFailed);
    EXPECT_EQ(out, std::optional<FeatureRule>(ApkSize{{1}}));
    EXPECT_EQ(lists.classPrefixes, std::vector<std::string>{"kept"});
    EXPECT_TRUE(lists.classSuffixes.empty());
  }
}

// The fields at tags 1 and 2 are absent and keep the defaults of the empty rule, in contrast to
// the missing minCount above, which is an error.
TEST(FeatureRuleTest, ZipEntryWithOnlyItsNameDecodesWithZeroSizeAndEmptyCrc) {
  TlvOutputStream value;
  value.writeHead(kTlvStructBegin, 0);
  value.writeString("classes.dex", 0);
  value.writeHead(kTlvStructEnd, 0);
  FeatureStringLists lists;
  std::optional<FeatureRule> out;
  ASSERT_EQ(decodeFeatureHeader(lists, ZipEntry::kType, packetOf("ft", value.toBytes()), out),
            kDbOk);
  EXPECT_EQ(out, std::optional<FeatureRule>(ZipEntry{"classes.dex", 0, ""}));
}

TEST(FeatureRuleTest, EmptyClassPrefixAndLargeMinCountDecode) {
  struct Case {
    FeatureRule rule;
    size_t prefixes;
    size_t suffixes;
  };
  // An empty list is a valid record and appends nothing. A count of 9 with three suffixes decodes
  // too, as the count is not checked against the list, and the repeated "/A;" is appended twice.
  const Case cases[] = {
      {ClassPrefix{}, 0, 0},
      {MinClassSuffix{9, {"/A;", "/A;", "/B;"}}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(featureType(c.rule));
    Bytes blob;
    ASSERT_EQ(encodeFeatureRule(c.rule, blob), kDbOk);
    FeatureStringLists lists;
    std::optional<FeatureRule> out;
    ASSERT_EQ(decodeFeatureHeader(lists, featureType(c.rule), blob, out), kDbOk);
    EXPECT_EQ(out, std::optional<FeatureRule>(c.rule));
    EXPECT_EQ(lists.classPrefixes.size(), c.prefixes);
    EXPECT_EQ(lists.classSuffixes.size(), c.suffixes);
  }
}

// The fields of a rule, owning or read in place, as texts to compare.
struct Render {
  // Refers to the caller's vector, which must outlive the Render.
  std::vector<std::string>& out;
  void put(int32_t v) { out.push_back(std::to_string(v)); }
  // Takes std::string as well as std::string_view, so the owning and the in-place form of a text
  // render alike.
  void put(std::string_view v) { out.emplace_back(v); }
  template <class T>
  void put(const std::vector<T>& list) {
    // The length goes first, marked with '#': {"a", "b"} becomes "#2", "a", "b". Lists split
    // differently therefore cannot render the same.
    out.push_back(std::to_string(list.size()).insert(0, 1, '#'));
    for (const T& x : list) put(x);
  }
  // Called by a record's fields() for a field with its tag; the last argument plays no part in the
  // comparison.
  template <class V, class Required>
  void operator()(uint8_t tag, const V& v, Required) {
    out.push_back(std::to_string(tag).insert(0, 1, '@'));
    put(v);
  }
};

// No rule renders as an empty list, while a rule gives at least its index, so a decoded rule can
// never equal a failed decode.
template <class Rule>
std::vector<std::string> rendered(const std::optional<Rule>& rule) {
  std::vector<std::string> out;
  if (!rule) return out;
  out.push_back(std::to_string(rule->index()));
  std::visit(
      [&](const auto& r) {
        Render f{out};
        std::decay_t<decltype(r)>::fields(r, f);
      },
      *rule);
  return out;
}

// The value under "ft" written as a list of int8 fields, as a reader also accepts bytes.
Bytes packetByteByByte(const Bytes& value) {
  TlvOutputStream packet;
  // The map's head is followed by its entry count, then the key at tag 0 and the value at tag 1.
  packet.writeHead(kTlvMap, 0);
  packet.writeInt32(1, 0);
  packet.writeString("ft", 0);
  packet.writeHead(kTlvList, 1);
  packet.writeInt32(static_cast<int32_t>(value.size()), 0);
  // The cast keeps each number within int8: 0xFF is written as -1, where 255 would not fit.
  for (const uint8_t b : value) packet.writeInt32(static_cast<int8_t>(b), 0);
  return packet.toBytes();
}

TEST(FeatureRuleTest, ReadInPlaceAgreesWithTheDecoderOnDamagedBlobs) {
  // A fixed seed makes the damage the same on each run, so the kind and round in the trace are
  // enough to reproduce a failure.
  std::mt19937 random(1009);
  for (const FeatureRule& rule : kEveryKind) {
    const int32_t type = featureType(rule);
    SCOPED_TRACE(featureKindName(type));
    Bytes valid;
    ASSERT_EQ(encodeFeatureRule(rule, valid), kDbOk);
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(round);
      Bytes blob = valid;
      // Overwrites one to three bytes: round 4 starts at k = 1 and changes two. Round 0 overwrites
      // none and is only cut below.
      for (int k = round % 3; k >= 0 && round > 0; --k) {
        blob[random() % blob.size()] = static_cast<uint8_t>(random());
      }
      // Each seventh round is also cut to a random length, from nothing up to the full size.
      if (round % 7 == 0) blob.resize(random() % (blob.size() + 1));
      std::optional<FeatureRule> owned;
      std::optional<FeatureRuleView> viewed;
      const int expected = decodeFeatureRule(type, blob, owned);
      ASSERT_EQ(decodeFeatureRuleInPlace(type, blob, viewed), expected);
      // Also holds when both decoders fail, as both then render as empty. The views point into
      // `blob`, so they are rendered while it is alive.
      EXPECT_EQ(rendered(viewed), rendered(owned));
    }
    // A value written byte by byte decodes, but not in place.
    std::optional<FeatureRule> owned;
    std::optional<FeatureRuleView> viewed;
    TlvOutputStream value;
    // Writes the bare record struct at tag 0, the value that normally stands under "ft", to be
    // wrapped byte by byte.
    std::visit([&](const auto& r) { value.write(r, 0); }, rule);
    const Bytes byteByByte = packetByteByByte(value.toBytes());
    ASSERT_EQ(decodeFeatureRule(type, byteByByte, owned), kDbOk);
    EXPECT_EQ(owned, std::optional<FeatureRule>(rule));
    // The owning decoder has just accepted the same packet, so this result means that the strings
    // cannot be viewed, not that the blob is damaged.
    EXPECT_EQ(decodeFeatureRuleInPlace(type, byteByByte, viewed), kFeatureNotInPlace);
    EXPECT_FALSE(viewed.has_value());
  }
}

}  // namespace
}  // namespace kiln
