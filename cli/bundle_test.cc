/*
 * Builds small zip archives in memory, writes each to a bundle file in a temporary directory and
 * passes its path to listInnerPackages(), then compares the names, the errors of single entries
 * and the refusal line with fixed texts. The last test goes a step further and copies an entry out
 * through MemoryPackage, using the handle that was listed and the reader the listing left open.
 * Messages are compared whole, so a change of their wording in the bundle code has to be repeated
 * here.
 */
#include "cli/bundle.h"

#include "apk/zip_reader.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::ZipBuilder;
using fixtures::ZipItem;
using namespace std::string_literals;

// An inner package whose central record names the local header at the start of the archive, with
// its sizes and CRC: the two share data, as the entries of a zip bomb do.
// b.apk's local header lies inside the data of a.apk, a stored archive of its own.
Bytes overlapping() {
  ZipItem a;
  a.name = "a.apk";
  a.data = ZipBuilder().addStored("b.apk", "inner bytes").build();
  fixtures::ZipLayout layout;
  // This build is made for its layout alone. a.apk comes first in both archives, so its data
  // starts at the same offset in the one returned, and that is where the local header of the inner
  // b.apk stands.
  ZipBuilder().add(a).build(&layout);
  ZipItem b;
  b.name = "b.apk";
  b.data = {};
  b.localOffset = layout.dataOffsets[0];
  return ZipBuilder().add(a).add(b).build();
}

// A case with an `error` needs an empty `inner`: for a refusal the test compares it with a list
// that it never fills.
struct ListCase {
  const char* what;
  Bytes bundle;
  std::string error;                                       // empty: listed
  std::vector<std::pair<std::string, std::string>> inner;  // name, error
};

// The names with a zero byte need the `s` suffix: a plain literal would be cut at that byte, and
// "a.apk\0.txt" would turn into a second a.apk. The first case stores splits/B.APK before a.apk,
// so a listing in archive order would fail it.
std::vector<ListCase> listCases() {
  return {
      {"inner packages at any depth, any letter case, sorted",
       ZipBuilder()
           .addStored("toc.pb", "table")
           .addStored("splits/B.APK", "b")
           .addStored("a.apk", "a")
           .build(),
       "",
       {{"a.apk", ""}, {"splits/B.APK", ""}}},
      {"a name holding a zero byte is an error of its own, never another name",
       ZipBuilder()
           .addStored("a.apk", "a")
           .addStored("a.apk\0.txt"s, "hidden")
           .addStored("b\0.apk"s, "hidden")
           .build(),
       "",
       {{"a.apk", ""},
        {"a.apk\0.txt"s, "an inner package name holding a zero byte"},
        {"b\0.apk"s, "an inner package name holding a zero byte"}}},
      {"two entries of one name refuse the bundle",
       ZipBuilder().addStored("base.apk", "clean").addStored("base.apk", "malware").build(),
       "two inner packages named base.apk (a name may appear once)",
       {}},
      {"names sharing one entry refuse the bundle",
       fixtures::bundleBomb(2000, 1 << 20, 1000),
       "inner packages n1000.apk and n1001.apk share data (overlapping entries)",
       {}},
      {"an entry inside another's data refuses the bundle",
       overlapping(),
       "inner packages a.apk and b.apk share data (overlapping entries)",
       {}},
      {"no inner package",
       ZipBuilder().addStored("manifest.json", "{}").build(),
       "a bundle without inner packages (no .apk entry)",
       {}},
      {"no zip archive", Bytes{'n', 'o', 'n', 'e'}, "not a bundle (no readable zip archive)", {}},
  };
}

TEST(Bundle, ListsInnerPackagesWholeAndRefusesSharedOrRepeatedOnes) {
  const fixtures::TempDir dir;
  const std::string path = dir.file("bundle.apks");
  for (const ListCase& c : listCases()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fixtures::writeBytes(path, c.bundle));
    // A new reader for each case, since listInnerPackages() takes one that is not yet open.
    ZipReader zip;
    std::vector<InnerPackage> inner;
    std::string error;
    EXPECT_EQ(listInnerPackages(path, zip, inner, error), c.error.empty());
    EXPECT_EQ(error, c.error);
    std::vector<std::pair<std::string, std::string>> listed;
    if (c.error.empty()) {
      for (const InnerPackage& p : inner) listed.emplace_back(p.name, p.error);
    }
    EXPECT_EQ(listed, c.inner);
  }
}

TEST(Bundle, BundlesAboveTheReaderLimitsAreRefused) {
  const fixtures::TempDir dir;
  const std::string path = dir.file("bundle.apks");
  ASSERT_TRUE(fixtures::writeBytes(
      path, ZipBuilder().addStored("a.apk", "a").addStored("b.apk", "b").build()));
  ZipReader fewEntries(1);
  std::vector<InnerPackage> inner;
  std::string error;
  EXPECT_FALSE(listInnerPackages(path, fewEntries, inner, error));
  EXPECT_EQ(error, "a bundle of more entries than the entry limit");
  // The entry limit is kept high here so that the directory size decides: a central directory
  // record takes 46 bytes before its name, so 40 bytes cannot hold even one.
  ZipReader smallDirectory(kZipMaxEntries, 40);
  EXPECT_FALSE(listInnerPackages(path, smallDirectory, inner, error));
  EXPECT_EQ(error, "a bundle whose central directory is above the directory limit");
}

TEST(Bundle, CopiesAnInnerPackageByItsEntry) {
  const fixtures::TempDir dir;
  const std::string path = dir.file("bundle.apks");
  const Bytes data(5000, 'x');
  ASSERT_TRUE(fixtures::writeBytes(
      path, ZipBuilder().addDeflated("a.apk", data).addStored("b.apk", "b").build()));
  ZipReader zip;
  std::vector<InnerPackage> inner;
  std::string error;
  ASSERT_TRUE(listInnerPackages(path, zip, inner, error)) << error;
  MemoryPackage copy;
  // The bound applies to the inflated size: 5000 equal bytes deflate to far less than 4999, yet
  // the copy is refused. inner[0] is a.apk because the list is sorted by name.
  EXPECT_EQ(copy.copyFromEntry(zip, inner[0].entry, 4999, error), kCopyTooLarge);
  EXPECT_EQ(error, "an inner package above the entry limit of 4999 bytes");
  // The bound is inclusive, and the same object can be filled after a refused copy.
  ASSERT_EQ(copy.copyFromEntry(zip, inner[0].entry, 5000, error), kCopyOk) << error;
  EXPECT_EQ(fixtures::readBytes(copy.path()), data);
}

}  // namespace
}  // namespace kiln
