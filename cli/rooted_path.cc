/*
 * Turns a path named by a client into open descriptors that stay inside the configured roots.
 * resolveScanRoots prepares the roots first, as real paths without links; visitUnderRoots then
 * matches a requested path against them, opens the root that fits and walks down with openEntry,
 * each step relative to the descriptor of the step before. A directory at the end goes to
 * visitDirectory, which recurses, and a file goes straight to the callback. A refusal of the named
 * path reaches the same callback, as a RootedFile with an invalid descriptor and a reason.
 */
#include "cli/rooted_path.h"

#include "cli/package_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kiln {
namespace {

constexpr const char* kDenied = "Access denied.";

// The components of an absolute path; false when one is "." or "..", which the service does not
// resolve (they could step out of a root without a link).
bool splitPath(std::string_view path, std::vector<std::string>& parts) {
  // Empty parts are dropped, so "/a//b/" gives "a" and "b": doubled and trailing slashes do not
  // change which root a path lies under.
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

std::string systemReason(int error) { return std::string(std::strerror(error)) + "."; }

// `name` in the directory `dir`, looked at before it is opened: a directory or a regular file,
// never a link, and the very file looked at. Invalid with `error` said otherwise.
UniqueFd openEntry(int dir, const std::string& name, bool& isDirectory, std::string& error) {
  struct stat seen {};
  if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    error = systemReason(errno);
    return UniqueFd();
  }
  if (S_ISLNK(seen.st_mode)) {
    error = "symbolic link not followed";
    return UniqueFd();
  }
  if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode)) {
    error = "not a regular file";
    return UniqueFd();
  }
  isDirectory = S_ISDIR(seen.st_mode);
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after fstatat; O_NOFOLLOW makes
  // the open fail if a link did.
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (isDirectory ? O_DIRECTORY : 0);
  UniqueFd fd(::openat(dir, name.c_str(), flags));
  struct stat opened {};
  if (!fd.valid()) {
    error = errno == ELOOP ? "symbolic link not followed" : systemReason(errno);
  } else if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
             opened.st_ino != seen.st_ino) {
    error = "replaced while it was opened";
    fd.reset();
  }
  return fd;
}

bool endsWithApk(const std::string& name) {
  constexpr std::string_view kSuffix = ".apk";
  if (name.size() < kSuffix.size()) return false;
  return std::equal(
      kSuffix.begin(), kSuffix.end(), name.end() - kSuffix.size(),
      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::vector<std::string> entryNames(int dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so a duplicate is handed over and `dir` stays
  // open for the openat calls that follow.
  const int copy = ::dup(dir);
  DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// False once `visit` asked to stop.
bool visitDirectory(int dir, const std::string& shown, int depthLeft,
                    const std::function<bool(RootedFile&)>& visit) {
  for (const std::string& name : entryNames(dir)) {
    bool isDirectory = false;
    std::string error;
    UniqueFd fd = openEntry(dir, name, isDirectory, error);
    if (!fd.valid()) continue;  // links and special files inside a directory are left out
    const std::string path = shown + "/" + name;
    if (isDirectory) {
      // With depthLeft 1, s/c.apk is visited but s/t/d.apk is not: at 0 subdirectories are skipped
      // while files are still taken.
      if (depthLeft > 0 && !visitDirectory(fd.get(), path, depthLeft - 1, visit)) return false;
      continue;
    }
    // The path under /proc/self/fd leads to the file already open, whatever its name stands for by
    // now; names ending in .apk skip this look at the content.
    if (!endsWithApk(name) && !looksLikePackage("/proc/self/fd/" + std::to_string(fd.get()))) {
      continue;
    }
    RootedFile file{path, std::move(fd), ""};
    if (!visit(file)) return false;
  }
  return true;
}

}  // namespace

bool resolveScanRoots(const std::vector<std::string>& given, std::vector<std::string>& roots,
                      std::string& error) {
  for (const std::string& root : given) {
    char resolved[PATH_MAX];
    struct stat info {};
    if (::realpath(root.c_str(), resolved) == nullptr || ::stat(resolved, &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
      error = "--scan-root " + root + " is no directory";
      return false;
    }
    roots.emplace_back(resolved);
  }
  return true;
}

void visitUnderRoots(const std::vector<std::string>& roots, const std::string& path,
                     const std::function<bool(RootedFile&)>& visit, int maxDepth) {
  RootedFile refused{path, UniqueFd(), kDenied};
  std::vector<std::string> parts;
  if (path.empty() || path.front() != '/' || !splitPath(path, parts)) {
    visit(refused);
    return;
  }
  size_t depth = 0;
  const std::string* root = nullptr;
  // Whole components are compared, so root /data/in holds /data/in/x but not /data/inbox. The
  // first root that fits is used.
  for (const std::string& candidate : roots) {
    std::vector<std::string> rootParts;
    if (!splitPath(candidate, rootParts) || rootParts.size() > parts.size() ||
        !std::equal(rootParts.begin(), rootParts.end(), parts.begin())) {
      continue;
    }
    root = &candidate;
    depth = rootParts.size();
    break;
  }
  UniqueFd at(root == nullptr
                  ? -1
                  : ::open(root->c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (!at.valid()) {
    visit(refused);
    return;
  }
  bool isDirectory = true;
  for (size_t i = depth; i < parts.size(); ++i) {
    // A regular file with components still to come, as in /r/a.apk/x.
    if (!isDirectory) {
      refused.error = systemReason(ENOTDIR);
      visit(refused);
      return;
    }
    at = openEntry(at.get(), parts[i], isDirectory, refused.error);
    if (!at.valid()) {
      visit(refused);
      return;
    }
  }
  if (isDirectory) {
    std::string shown = path;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    // An empty prefix for "/" makes the joined names read "/x", not "//x".
    visitDirectory(at.get(), shown == "/" ? "" : shown, maxDepth, visit);
    return;
  }
  // A file named outright goes to `visit` without the test of name or content that files inside a
  // directory get.
  RootedFile file{path, std::move(at), ""};
  visit(file);
}

}  // namespace kiln
