// The coverage report built from scan outcomes, without a process.
#include "cli/rules_coverage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

MalwareRecord record(int32_t id, std::vector<int32_t> types) {
  MalwareRecord r;
  r.id = id;
  r.text5 = "name-" + std::to_string(id);
  for (const int32_t type : types) {
    FeatureHeader f;
    f.type = type;
    r.features.push_back(f);
  }
  return r;
}

Outcome scanned(const std::string& path, std::vector<size_t> matched, uint64_t prefixTests = 0) {
  Outcome o;
  o.path = path;
  o.complete = true;
  o.matched = std::move(matched);
  o.kindCosts.resize(kFeatureKindCount);
  o.kindCosts[1004 - kFirstFeatureType] = {prefixTests, prefixTests, 10 * prefixTests};
  o.readingNanoseconds = 100;
  return o;
}

// A bundle counts as its inner packages; a package that could not be scanned counts as an error
// and matches nothing; the packages named stop at the examples asked for.
TEST(CoverageReport, CountsInnerPackagesErrorsHitsAndCosts) {
  const std::vector<MalwareRecord> records = {record(1, {1004}), record(2, {1001, 1008}),
                                              record(3, {1007})};
  Outcome bundle;
  bundle.path = "b.apks";
  bundle.isBundle = true;
  bundle.inner = {scanned("b.apks!x.apk", {0}, 2), Outcome{}};
  bundle.inner[1].path = "b.apks!y.apk";
  bundle.inner[1].error = "not an APK";
  bundle.matched = {0};  // the bundle's own fields are those of its worst package: not counted
  CorpusScan corpus;
  corpus.outcomes = {std::move(bundle), scanned("a.apk", {0, 1}, 3)};
  CorpusScan clean;
  clean.outcomes = {scanned("c.apk", {1})};

  const CoverageReport report = coverageOf(records, corpus, &clean, 1);
  EXPECT_EQ(report.corpus.packages, 3u);
  EXPECT_EQ(report.corpus.errors, 1u);
  EXPECT_EQ(report.corpus.matched, 2u);
  ASSERT_TRUE(report.clean.has_value());
  EXPECT_EQ(report.clean->packages, 1u);
  EXPECT_EQ(report.records[0].hits, 2u);
  EXPECT_EQ(report.records[0].packages, (std::vector<std::string>{"b.apks!x.apk"}));
  EXPECT_EQ(report.records[1].hits, 1u);
  EXPECT_EQ(report.records[1].cleanHits, 1u);
  EXPECT_EQ(report.records[1].cleanPackages, (std::vector<std::string>{"c.apk"}));
  ASSERT_EQ(neverMatched(report).size(), 1u);
  EXPECT_EQ(neverMatched(report)[0]->id, 3);
  ASSERT_EQ(falsePositives(report).size(), 1u);
  EXPECT_EQ(falsePositives(report)[0]->id, 2);
  EXPECT_EQ(report.readingNanoseconds, 300u);

  std::vector<std::string> kinds;
  for (const KindCoverage& k : report.kinds) kinds.push_back(k.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"PackageName", "ClassPrefix", "ConstantString",
                                             "ApkVersion"}));
  const KindCoverage& prefix = report.kinds[1];
  EXPECT_EQ(prefix.records, 1u);
  EXPECT_EQ(prefix.hits, 2u);
  EXPECT_EQ(prefix.cost.tested, 5u);
  EXPECT_EQ(prefix.cost.nanoseconds, 50u);
  const KindCoverage& name = report.kinds[0];
  EXPECT_EQ(name.hits, 1u);
  EXPECT_EQ(name.cleanHits, 1u);
}

}  // namespace
}  // namespace kiln
