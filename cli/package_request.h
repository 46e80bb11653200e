// The scan request of one package file, built from the package itself as the managed caller
// builds it from the system: the package name and version code from its binary
// AndroidManifest.xml, the size from the file, the path; the certificate digest left empty so
// that the scan computes it. Pure function of the file; any thread.
#ifndef AMSCAN_CLI_PACKAGE_REQUEST_H_
#define AMSCAN_CLI_PACKAGE_REQUEST_H_

#include "apk/apk_file.h"
#include "packets/packets.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kiln {

inline constexpr int kRequestOk = 0;
inline constexpr int kRequestUnreadable = -1;  // the file cannot be opened, or is no regular file
inline constexpr int kRequestNotApk = -2;      // the file is not a zip archive

// Fills `key` for the package at `path`. Returns kRequestOk (a manifest that cannot be read gives
// an empty name and version 0, and says why in `warning`); kRequestUnreadable or kRequestNotApk
// with one line in `error`. `unknownAsStored` reads a manifest entry with a compression method
// other than 0 and 8 as stored data, as Android 9 and later do; without it (the original reading
// rules) the end record is looked for over the whole file, not only within a comment's length of
// its end.
int buildPackageRequest(const std::string& path, bool unknownAsStored, ApkKey& key,
                        std::string& warning, std::string& error);

// As buildPackageRequest, opening the package once for both the request and its scan: on
// kRequestOk, `package` holds the package opened with `options` (for Scanner::scanPackage),
// or null when that open failed and the scan is to open it again, as it does without one (the
// request then comes from buildPackageRequest itself). The results and texts are those of
// buildPackageRequest.
int openPackageRequest(const std::string& path, const ApkOptions& options, bool unknownAsStored,
                       ApkKey& key, std::unique_ptr<ApkFile>& package, std::string& warning,
                       std::string& error);

// Why the file at `path`, of `size` bytes, which the reader did not open as a zip archive, is
// none: "empty file", "not a zip archive", "truncated archive: no end record" or "damaged
// archive: the central directory cannot be read".
std::string whyNotArchive(const std::string& path, uint64_t size);

}  // namespace kiln

#endif  // AMSCAN_CLI_PACKAGE_REQUEST_H_
