// amscan::Options: the settings of a Scanner, a plain value handed to Scanner::open and kept by
// the scanner for its life (LevelDB's Options). The library never reads the process environment:
// a program that wants the amscan tool's AMSCAN_* variables reads them itself and fills this.
//
// A plain value: copy it freely; any thread may read one that no thread is changing.
#ifndef AMSCAN_OPTIONS_H_
#define AMSCAN_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amscan {

// The limits of package reading. Each is a bound a hostile package could otherwise push past;
// reaching one is no error: the scan goes on without what lay past it, and its result says the
// analysis is incomplete (ScanResult::analysisStatus has kAnalysisLimitReached).
struct PackageLimits {
  // Most central-directory entries of an archive that is indexed; more: the package is refused.
  uint32_t maxZipEntries = 65535;
  // Most bytes of a central directory that are read; larger: the package is refused.
  uint32_t maxDirectoryBytes = 64u * 1024 * 1024;
  // Most DEX images read from one package.
  uint32_t maxDexImages = 64;
  // Largest uncompressed size of an entry that is extracted.
  uint32_t maxEntryBytes = 256u * 1024 * 1024;
  // Most bytes extracted from one package by one scan.
  uint64_t maxTotalBytes = 256u * 1024 * 1024;
  // Most bytes the class names, and apart from them the strings, of one package may hold.
  uint64_t maxNameBytes = 64u * 1024 * 1024;
};

struct Options {
  // The pass phrase that deciphers the database; unset: the one the library was built with.
  std::optional<std::string> passphrase;
  PackageLimits limits;
  // Read packages by the original reading rules (classes.dex only, DEX 035, v1 signatures only),
  // for databases tuned to them. Results then carry no analysis status (always complete), as the
  // original reader's did.
  bool strictFormats = false;
  // Publisher keys, each a PEM "PUBLIC KEY" text or 64 hexadecimal digits of a raw Ed25519 key.
  // When any is given, a database whose "<path>.sig" is present must verify with one of them
  // (Status::Code::kSignatureRefused otherwise); a database without a ".sig" file still loads.
  // Empty: no signature file is looked at.
  std::vector<std::string> trustedKeys;
  // A directory for the index cache: the database's records and rule index written there after a
  // load, and mapped read-only on the next load of the same unchanged file (and pass phrase), so
  // that opening skips deciphering and indexing, and the index's pages are the file's. Made 0700
  // when missing; a directory other users may write, or not owned by this user, is not used. The
  // cache holds the deciphered database (mode 0600): give a private directory, such as an app's
  // own cache directory. Empty (the default): no cache.
  std::string indexCacheDirectory;
  // The Android release (API level) whose device the package's certificate is chosen for: the
  // signature schemes it verifies and the v3 / v3.1 signers whose SDK range holds it. 0: the
  // newest release the library knows. An app may pass the device's own.
  uint32_t targetSdk = 0;
  // With trustedKeys: a database without a "<path>.sig" is refused too (kSignatureRefused).
  bool signedFilesOnly = false;
};

}  // namespace amscan

#endif  // AMSCAN_OPTIONS_H_
