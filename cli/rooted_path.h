// The files a SCAN, CONTSCAN or MULTISCAN command names, opened only under the directories the
// service was given with --scan-root.
//
// A client names a path; the service opens it with its own rights, so the path must not reach
// anything outside the roots. It must be absolute, hold no "." or ".." component, and lie under a
// root; it is then opened from the root one component at a time with O_NOFOLLOW, so that no
// symbolic link, at any depth, is followed (one met is refused, not resolved). What the last
// component is decides: a regular file is the package; a directory gives, in name order and to
// any depth, its regular files named ".apk" (any case) or holding a zip archive that looks like a
// package; anything else (a FIFO, a device, a socket) is refused without being opened, as the
// tool refuses it. Inside a directory, links and files of other kinds are left out silently.
//
// Pure functions of the file system; any thread.
#ifndef AMSCAN_CLI_ROOTED_PATH_H_
#define AMSCAN_CLI_ROOTED_PATH_H_

#include "base/unique_fd.h"

#include <functional>
#include <string>
#include <vector>

namespace kiln {

// One package met: open (fd valid, read-only, the regular file checked) or refused (fd invalid,
// `error` the reason in a few words: "Access denied.", "symbolic link not followed", ...).
struct RootedFile {
  std::string path;  // as shown in the reply: the path named, or that path joined with the names
  UniqueFd fd;
  std::string error;
};

// The roots as given, made absolute and resolved (realpath); false with `error` naming the first
// that is no directory.
bool resolveScanRoots(const std::vector<std::string>& given, std::vector<std::string>& roots,
                      std::string& error);

// Calls `visit` for each package `path` names under `roots` (resolved), until it returns false.
// No root: every path is refused. At most `maxDepth` directory levels below the one named.
void visitUnderRoots(const std::vector<std::string>& roots, const std::string& path,
                     const std::function<bool(RootedFile&)>& visit, int maxDepth = 64);

}  // namespace kiln

#endif  // AMSCAN_CLI_ROOTED_PATH_H_
