#include "cli/package_walk.h"

#include "apk/zip_reader.h"
#include "base/ascii.h"
#include "cli/package_file.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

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
bool startsLikeZip(int fd) {
  std::array<uint8_t, 4> magic{};
  return ::pread(fd, magic.data(), magic.size(), 0) == static_cast<ssize_t>(magic.size()) &&
         std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size()) ==
             kLocalHeaderMagic;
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

bool matchesAny(const std::vector<std::string>& patterns, const std::string& relative) {
  const size_t slash = relative.rfind('/');
  const char* name = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    const char* subject = pattern.find('/') == std::string::npos ? name : relative.c_str();
    return ::fnmatch(pattern.c_str(), subject, 0) == 0;
  });
}

enum class Content { kOther, kPackage, kBundle };

// Looks into the file only through a descriptor PackageFile opened: a FIFO or a link put in the
// place of a walked file is refused there instead of blocking the walk or leading out of it.
Content sniff(const PackagePath& item) {
  PackageFile file;
  if (!file.open(item).ok() || file.isStream() || !startsLikeZip(file.fd())) {
    return Content::kOther;
  }
  ZipReader zip;
  if (zip.open(file.readPath().c_str()) != kZipOk) return Content::kOther;
  if (zip.findEntry("AndroidManifest.xml") != kNoZipEntry) return Content::kPackage;
  return holdsInnerPackages(zip) ? Content::kBundle : Content::kOther;
}

// A file met in a walk: by name first, then by content.
void considerWalkedFile(const fs::path& file, const FileIdentity& seen,
                        std::vector<PackagePath>& out) {
  PackagePath item{file.string(), PackageKind::kPackage, seen};
  const std::string name = file.filename().string();
  if (endsWithIgnoringAsciiCase(name, ".apk")) {
    out.push_back(std::move(item));
  } else if (namedLikeBundle(name)) {
    item.kind = PackageKind::kBundle;
    out.push_back(std::move(item));
  } else {
    const Content content = sniff(item);
    if (content == Content::kOther) return;
    item.kind = content == Content::kBundle ? PackageKind::kBundle : PackageKind::kPackage;
    out.push_back(std::move(item));
  }
}

// The path of an entry of the walk below its root: the iterator joins the names to the root as
// given, so what follows the root's own length is the relative path.
std::string relativeTo(const fs::path& root, const fs::path& entry) {
  const std::string& whole = entry.native();
  size_t start = root.native().size();
  while (start < whole.size() && whole[start] == '/') ++start;
  return whole.substr(start);
}

void walkDirectory(const std::string& root, const WalkOptions& options,
                   std::vector<PackagePath>& out) {
  std::error_code error;
  const auto walkOptions = fs::directory_options::skip_permission_denied;
  fs::recursive_directory_iterator it(root, walkOptions, error);
  const bool patterns = !options.include.empty() || !options.exclude.empty();
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    // lstat, not the entry's cached type: the device and inode go with the scan.
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
    const std::string relative = patterns ? relativeTo(root, it->path()) : std::string();
    if (S_ISDIR(status.st_mode)) {
      if ((options.maxDepth >= 0 && it.depth() >= options.maxDepth) ||
          (patterns && walkExcludes(options, relative))) {
        it.disable_recursion_pending();
      }
      continue;
    }
    // The patterns come before the file is looked into: what they leave out is never opened.
    if (patterns && (!walkIncludes(options, relative) || walkExcludes(options, relative))) {
      continue;
    }
    if (S_ISREG(status.st_mode)) {
      considerWalkedFile(it->path(), {status.st_dev, status.st_ino}, out);
    }
  }
}

}  // namespace

bool walkIncludes(const WalkOptions& options, const std::string& relative) {
  return options.include.empty() || matchesAny(options.include, relative);
}

bool walkExcludes(const WalkOptions& options, const std::string& relative) {
  return matchesAny(options.exclude, relative);
}

PackageKind classifyFile(const std::string& path, const std::string& readPath) {
  if (namedLikeBundle(fs::path(path).filename().string())) return PackageKind::kBundle;
  return sniff({readPath, PackageKind::kNamed, {}}) == Content::kBundle ? PackageKind::kBundle
                                                                        : PackageKind::kPackage;
}

bool looksLikePackage(const std::string& path) {
  return sniff({path, PackageKind::kNamed, {}}) != Content::kOther;
}

std::vector<PackagePath> collectPackages(const std::vector<std::string>& paths,
                                         const WalkOptions& options) {
  std::vector<PackagePath> out;
  for (const std::string& path : paths) {
    std::error_code error;
    if (path == kStdinPath) {
      out.push_back({path, PackageKind::kPackage, {}});
    } else if (fs::is_directory(path, error)) {
      walkDirectory(path, options, out);
    } else {
      out.push_back({path, PackageKind::kNamed, {}});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const PackagePath& a, const PackagePath& b) { return a.path < b.path; });
  out.erase(
      std::unique(out.begin(), out.end(),
                  [](const PackagePath& a, const PackagePath& b) { return a.path == b.path; }),
      out.end());
  return out;
}

}  // namespace kiln
