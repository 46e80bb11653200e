/*
 * Checks the feature kinds at compile time, by which types FeatureKindAnswers accepts, and at run
 * time, by what ruleHolds answers for rules with known outcomes. The test writes a small package,
 * opens it, and fills the other features and the request by hand, so the expected answers can be
 * read off those values. Each case then runs against one shared context, with and without an
 * Evidence to fill, and the variant indexes seen are counted at the end.
 */
#include "engine/feature_kind.h"

#include "apk/apk_file.h"
#include "tools/fixtures/scan_fixture.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kiln {
namespace {

// A kind that answers all but one question: it must not count as a kind.
struct HalfDoneRecord {
  std::vector<std::string> digests;
};

}  // namespace

template <>
struct FeatureKind<HalfDoneRecord> {
  static constexpr bool kReadsDex = true;
  static KeyKind keyKind(const HalfDoneRecord&) { return KeyKind::kNone; }
  static void file(const HalfDoneRecord&, KeySink& sink) { sink.always(); }
  static bool holds(const HalfDoneRecord&, const MatchContext&, Evidence*) { return false; }
};

namespace {

static_assert(!FeatureKindAnswers<HalfDoneRecord>);
static_assert(FeatureKindAnswers<ClassPrefix> &&
              FeatureKindAnswers<ClassPrefixOf<std::string_view>>);

// For a rule of every kind, held and not: the rule gives evidence exactly when it holds, and
// the same answer with and without asking for it.
TEST(FeatureKindTest, EvidenceIsGivenExactlyWhenTheRuleHolds) {
  fixtures::TempDir dir;
  testing::PackageContents contents;
  contents.classes = {"com.a.Main", "com.b.Helper"};
  contents.strings = {"content://sms/inbox"};
  contents.entries = {{"assets/x.bin", "abc"}};
  ASSERT_NE(testing::writePackage(dir.file("p.apk"), contents), "error");
  ApkFeatures features;
  features.apk = std::make_unique<ApkFile>(ApkOptions{});
  ASSERT_EQ(features.apk->open(dir.file("p.apk")), kApkOk);
  ASSERT_EQ(features.apk->loadClassesDex(), kApkOk);
  features.prefixHits = {"com.a."};
  features.suffixHits = {".Main", ".Helper"};
  features.constantHits = {"content://sms/inbox"};
  features.signerDigests = {"00112233445566778899AABBCCDDEEFF"};
  ApkKey request;
  request.packageName = "com.p";
  request.versionCode = 7;
  request.apkSize = 1234;
  // Upper case here, lower case in the rule that must match it: the comparison has to ignore case.
  request.certMd5 = "FFEEDDCCBBAA99887766554433221100";
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  features.packageSha256 = a;
  // The second dex shares the package's digest while b belongs to a dex alone, so
  // PackageSha256{{b}} must fail although DexSha256 holds for the same digest in upper case.
  features.dexSha256 = {{"classes.dex", b}, {"classes2.dex", a}};

  struct Case {
    FeatureRule rule;
    bool holds;
  };
  // A list holds as soon as one value matches, but MinClassSuffix counts: .Main and .Helper are
  // hits and .None is not, so a minimum of 2 holds and 3 fails. The ZipEntry size is that of
  // "abc", so 3 holds and 4 fails.
  const Case cases[] = {
      {PackageName{{"x", "com.p"}}, true},
      {PackageName{{"com.q"}}, false},
      {CertMd5{{"ffeeddccbbaa99887766554433221100"}}, true},
      {CertMd5{{"00112233445566778899aabbccddeeff"}}, true},  // a signer the request does not name
      {CertMd5{{"0123"}}, false},
      {ApkSize{{1, 1234}}, true},
      {ApkSize{{1233}}, false},
      {ClassPrefix{{"org.", "com.a."}}, true},
      {ClassPrefix{{"com.c."}}, false},
      {ClassSuffix{{".Helper"}}, true},
      {ClassSuffix{{".None"}}, false},
      {ZipEntry{"assets/x.bin", 3, "*"}, true},
      {ZipEntry{"assets/x.bin", 4, "*"}, false},
      {ConstantString{{"content://sms/inbox"}}, true},
      {ConstantString{{"content://sms/sent"}}, false},
      {ApkVersion{{1, 5}, {3, 9}}, true},
      {ApkVersion{{8}, {9}}, false},
      {MinClassSuffix{2, {".Main", ".None", ".Helper"}}, true},
      {MinClassSuffix{3, {".Main", ".None", ".Helper"}}, false},
      {PackageSha256{{b, std::string(64, 'A')}}, true},
      {PackageSha256{{b}}, false},
      {DexSha256{{std::string(64, 'B')}}, true},
      {DexSha256{{std::string(64, 'c')}}, false},
  };
  std::set<size_t> kinds;
  const MatchContext context{request, features, "v1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(featureKindName(featureType(c.rule)));
    kinds.insert(c.rule.index());
    Evidence evidence;
    EXPECT_EQ(ruleHolds(c.rule, context, &evidence), c.holds);
    EXPECT_EQ(ruleHolds(c.rule, context), c.holds);
    EXPECT_EQ(evidence.empty(), !c.holds);
    for (const EvidenceHit& hit : evidence) EXPECT_FALSE(hit.found.empty()) << hit.listed;
  }
  // A kind added to FeatureRule without a case above makes the variant larger than this set, and
  // the test fails.
  EXPECT_EQ(kinds.size(), std::variant_size_v<FeatureRule>);
}

}  // namespace
}  // namespace kiln
