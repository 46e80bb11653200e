/*
 * Turns the paths a user names into a sorted list of files to scan, and tells single packages from
 * bundles. Directories are walked, and each regular file met is judged by its name first and by
 * its zip content when the name does not settle it. Other named paths are listed unopened as
 * kNamed, to be settled later by classifyFile. The walk, classifyFile and looksLikePackage share
 * one content check, sniff.
 */
#include "cli/package_walk.h"

#include "apk/zip_reader.h"
#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace kiln {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 3> kBundleSuffixes = {".apks", ".xapk", ".apkm"};
constexpr std::string_view kLocalHeaderMagic{"PK\x03\x04", 4};

bool namedLikeBundle(const std::string& name) {
  return std::any_of(kBundleSuffixes.begin(), kBundleSuffixes.end(),
                     [&](const char* suffix) { return endsWithIgnoringAsciiCase(name, suffix); });
}

// A zip archive starts with a local header (an APK always does); reading four bytes first keeps
// the walk cheap over directories of other files.
bool startsLikeZip(const std::string& path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  // A file shorter than four bytes gives a short read and so is no zip.
  std::array<char, 4> magic{};
  return std::fread(magic.data(), 1, magic.size(), file.get()) == magic.size() &&
         std::string_view(magic.data(), magic.size()) == kLocalHeaderMagic;
}

// Whether the archive holds ".apk" entries (at any depth, as bundletool's "splits/").
bool holdsInnerPackages(const ZipReader& zip) {
  // Goes through the slots of the reader's name table rather than a list of entries; slots that
  // give an empty name are skipped.
  for (int32_t slot = 0; slot < zip.hashSize(); ++slot) {
    const std::string_view name = zip.entryName(kZipHandleBase + slot);
    if (!name.empty() && endsWithIgnoringAsciiCase(name, ".apk")) return true;
  }
  return false;
}

enum class Content { kOther, kPackage, kBundle };

// The checks run from cheap to costly: four bytes, then opening the archive, then a lookup, then a
// pass over the names. The manifest is tested before inner packages, so an APK that carries other
// ".apk" files inside stays a package.
Content sniff(const std::string& path) {
  if (!startsLikeZip(path)) return Content::kOther;
  ZipReader zip;
  if (zip.open(path.c_str()) != kZipOk) return Content::kOther;
  if (zip.findEntry("AndroidManifest.xml") != kNoZipEntry) return Content::kPackage;
  return holdsInnerPackages(zip) ? Content::kBundle : Content::kOther;
}

// A file met in a walk: by name first, then by content.
void considerWalkedFile(const fs::path& file, std::vector<PackagePath>& out) {
  const std::string path = file.string();
  const std::string name = file.filename().string();
  if (endsWithIgnoringAsciiCase(name, ".apk")) {
    out.push_back({path, PackageKind::kPackage});
  } else if (namedLikeBundle(name)) {
    out.push_back({path, PackageKind::kBundle});
  } else {
    const Content content = sniff(path);
    if (content == Content::kPackage) out.push_back({path, PackageKind::kPackage});
    if (content == Content::kBundle) out.push_back({path, PackageKind::kBundle});
  }
}

void walkDirectory(const std::string& root, const WalkOptions& options,
                   std::vector<PackagePath>& out) {
  std::error_code error;
  const auto walkOptions = fs::directory_options::skip_permission_denied;
  fs::recursive_directory_iterator it(root, walkOptions, error);
  // A failure to open the root or to advance ends the walk quietly, and what was found up to then
  // stays in the list.
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // Kept apart from the loop's error, so that one entry whose status cannot be read is skipped
    // without ending the walk.
    std::error_code kind;
    const fs::file_status status = it->symlink_status(kind);
    if (kind || fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // Entries directly in the root have depth 0. With maxDepth 0 a subdirectory there is not
      // entered; with 1, root/a is entered (0 < 1) but root/a/b is not (1 >= 1).
      if (options.maxDepth >= 0 && it.depth() >= options.maxDepth) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(status)) considerWalkedFile(it->path(), out);
  }
}

}  // namespace

PackageKind classifyFile(const std::string& path) {
  if (namedLikeBundle(fs::path(path).filename().string())) return PackageKind::kBundle;
  // Only a regular file is looked into: reading a pipe here would block or eat its first bytes.
  std::error_code error;
  // This test follows links, unlike the walk. An absent path is not regular either, so it comes
  // back as kPackage and its scan reports the problem.
  if (!fs::is_regular_file(path, error)) return PackageKind::kPackage;
  return sniff(path) == Content::kBundle ? PackageKind::kBundle : PackageKind::kPackage;
}

bool looksLikePackage(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && sniff(path) != Content::kOther;
}

std::vector<PackagePath> collectPackages(const std::vector<std::string>& paths,
                                         const WalkOptions& options) {
  std::vector<PackagePath> out;
  for (const std::string& path : paths) {
    std::error_code error;
    // Tested before the file system is asked, so a directory that happens to be called "-" is not
    // walked.
    if (path == kStdinPath) {
      out.push_back({path, PackageKind::kPackage});
    } else if (fs::is_directory(path, error)) {
      walkDirectory(path, options, out);
    } else {
      out.push_back({path, PackageKind::kNamed});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const PackagePath& a, const PackagePath& b) { return a.path < b.path; });
  // unique drops neighbours only, hence the sort by path before it. Paths are compared as text:
  // "a.apk" and "./a.apk" both stay.
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const PackagePath& a, const PackagePath& b) { return a.path == b.path; }),
      out.end());
  return out;
}

}  // namespace kiln
