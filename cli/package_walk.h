// Which files `amscan scan` reads: the paths named (on the command line or in a list file) and the
// packages found under each directory named.
//
// A file named is always scanned, whatever its name and whatever the patterns of WalkOptions.
// Under a directory a regular file is taken when the patterns let it through and its name ends in
// ".apk" (any letter case), when it is a split bundle (".apks", ".xapk", ".apkm", any case), or
// when its content is a zip archive holding AndroidManifest.xml (a package) or holding no
// manifest but inner ".apk" entries (a bundle); anything else is left out. Symbolic links: a link named is followed like the file or directory it points to; links
// met inside a walk are not followed (neither to files nor to directories), so that a walk stays
// inside the tree it was given and cannot loop. Pure functions of the file system; any thread.
#ifndef AMSCAN_CLI_PACKAGE_WALK_H_
#define AMSCAN_CLI_PACKAGE_WALK_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kiln {

// The standard input as a package (the path "-").
inline constexpr const char* kStdinPath = "-";

// kNamed: a file named, not looked into yet; classifyFile tells which of the other two it is
// (the scan does, so that the files are opened by the workers, not one by one before them).
enum class PackageKind { kPackage, kBundle, kNamed };

// The regular file a walk met at a path, as lstat showed it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct PackagePath {
  std::string path;
  PackageKind kind = PackageKind::kPackage;
  // Set for a file found in a walk: the scan reads that file only (PackageFile), not a link or
  // another file put at its path since.
  std::optional<FileIdentity> walked;
  bool operator==(const PackagePath&) const = default;
};

struct WalkOptions {
  // Directory levels descended below each directory named: 0 takes only the files directly in it;
  // negative means no bound.
  int maxDepth = -1;
  // fnmatch(3) patterns, letter case counting. One without '/' is matched against the name of a
  // file (or directory) met in a walk, one with '/' against its path below the directory named
  // ("splits/*.apk"; '*' matches '/' too there). With `include` not empty a file is taken only
  // when one of them matches; a file matching one of `exclude` is left out, and a directory
  // matching one is not descended. Exclusion wins.
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};

// Whether a walk takes the file at `relative` (its path below the directory named) by the
// patterns of `options`.
bool walkIncludes(const WalkOptions& options, const std::string& relative);
// Whether a walk leaves out the file or directory at `relative`.
bool walkExcludes(const WalkOptions& options, const std::string& relative);

// What the file named `path` is, its content read through `readPath` (the same file, opened as
// PackageFile opens it): kBundle for a file named like a bundle, or a zip archive without
// AndroidManifest.xml that holds ".apk" entries; kPackage otherwise (a file that is no archive at
// all is a package whose scan reports it).
PackageKind classifyFile(const std::string& path, const std::string& readPath);

// True when the content of `path` is a zip archive with AndroidManifest.xml or with inner ".apk"
// entries (a bundle). Reads only the end of the archive and its central directory.
bool looksLikePackage(const std::string& path);

// The files to scan for `paths`, sorted by path and without repeats. A path that does not exist
// is kept, so that its scan reports it; "-" (the standard input) is kept as given. Files found in
// a walk are classified (kPackage or kBundle) and carry what the walk saw; the other paths named,
// the standard input aside, are kNamed. Nothing met can block the walk: a file is looked into
// only through a descriptor that shows the regular file lstat saw.
std::vector<PackagePath> collectPackages(const std::vector<std::string>& paths,
                                         const WalkOptions& options);

}  // namespace kiln

#endif  // AMSCAN_CLI_PACKAGE_WALK_H_
