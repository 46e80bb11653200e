/*
 * Runs one table of paths and options through both buildPackageRequest and openPackageRequest and
 * compares everything they hand back. The separate read serves as the reference, so the expected
 * key and texts are not spelled out; the table gives just the return code and whether an opened
 * package comes back. Three files are built first, and the cases add a directory and an absent
 * path.
 */
#include "cli/package_request.h"

#include "tools/fixtures/manifest_builder.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kiln {
namespace {

using fixtures::ManifestBuilder;
using fixtures::TempDir;
using fixtures::ZipBuilder;

// One open for request and scan gives the request, warning and error of the separate read, and
// a package only when the package reader opened it within the limits a separate read has.
TEST(PackageRequestTest, OpeningOnceGivesTheSeparateReadsAnswers) {
  TempDir dir;
  const std::string good = dir.file("good.apk");
  const std::string noManifest = dir.file("plain.apk");
  const std::string notZip = dir.file("text.apk");
  ASSERT_TRUE(ZipBuilder()
                  .addDeflated("AndroidManifest.xml",
                               ManifestBuilder().package("com.example.one").versionCode(7).build())
                  .addStored("a", "1")
                  .addStored("b", "2")
                  .writeFile(good));
  ASSERT_TRUE(ZipBuilder().addStored("a", "1").writeFile(noManifest));
  ASSERT_TRUE(fixtures::writeFile(notZip, "no archive"));
  // good.apk has three entries, so a limit of 1 makes the package reader refuse it. The request
  // then comes from the separate read, which takes no ApkOptions: the code is still kRequestOk,
  // but no package is returned.
  ApkOptions fewEntries;
  fewEntries.maxZipEntries = 1;
  ApkOptions largeDirectory;
  // One byte above the default is enough to make openPackageRequest skip the package reader
  // altogether, even though good.apk itself would open.
  largeDirectory.maxDirectoryBytes = kZipMaxDirectoryBytes + 1;
  const struct {
    const char* name;
    std::string path;
    ApkOptions options;
    int code;
    bool opened;
  } cases[] = {
      {"a package", good, ApkOptions(), kRequestOk, true},
      {"no manifest", noManifest, ApkOptions(), kRequestOk, true},
      {"refused by the reader's limit", good, fewEntries, kRequestOk, false},
      {"limits above the separate read's", good, largeDirectory, kRequestOk, false},
      {"no zip archive", notZip, ApkOptions(), kRequestNotApk, false},
      {"a directory", dir.path(), ApkOptions(), kRequestUnreadable, false},
      {"absent", dir.file("absent.apk"), ApkOptions(), kRequestUnreadable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApkKey separate, once;
    std::string separateWarning, onceWarning, separateError, onceError;
    std::unique_ptr<ApkFile> package;
    EXPECT_EQ(buildPackageRequest(c.path, true, separate, separateWarning, separateError), c.code);
    EXPECT_EQ(openPackageRequest(c.path, c.options, true, once, package, onceWarning, onceError),
              c.code);
    // A null package together with kRequestOk is a valid outcome, so this is checked apart from
    // the code.
    EXPECT_EQ(package != nullptr, c.opened);
    EXPECT_EQ(once, separate);
    EXPECT_EQ(onceWarning, separateWarning);
    EXPECT_EQ(onceError, separateError);
  }
}

}  // namespace
}  // namespace kiln
