// `amscan features PACKAGE...`: everything a rule can be written on, read from each package as
// the scan reads it, in the texts the rule file takes: the signers' certificate digests with
// their schemes (whether each verified, which one the platform takes), the package name and
// version code, the size and SHA-256 of the file, every zip entry as "name|size|crc", and per DEX
// image its SHA-256, its class names and (when asked) its constant strings.
//
// Formats: text (one block per package), JSON (one object per package and line), or a rule file
// (--as-rules, the format of rule_file.h) with one record per package whose features all hold
// on it, for an analyst to cut down. One call per thread; it only reads the packages.
#ifndef AMSCAN_CLI_FEATURES_COMMAND_H_
#define AMSCAN_CLI_FEATURES_COMMAND_H_

#include "apk/apk_options.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kiln {

inline constexpr size_t kDefaultMaxStringBytes = 256;

enum class FeaturesFormat {
  kText,   // one block per package, for people
  kJson,   // one JSON object per package and line
  kRules,  // one rule file, a record per package
};

struct FeaturesOptions {
  std::vector<std::string> paths;
  FeaturesFormat format = FeaturesFormat::kText;
  bool strings = false;  // list the constant strings of each image
  // A longer string is listed cut to this many bytes and marked as cut (its whole length given).
  size_t maxStringBytes = kDefaultMaxStringBytes;
  int32_t firstId = 1;  // --as-rules: the id of the first package's record, then one more each
  ApkOptions apk;       // the reading limits and strictness, as the scan's
};

// One signer as the features list it.
struct SignerFeature {
  std::string scheme;  // "v1", "v2", "v3", "v3.1"
  std::string certMd5;
  bool verified = false;
  bool pastSigner = false;
  bool taken = false;   // the one the platform takes (the scan's certificate)
  uint32_t minSdk = 0;  // the SDK range of a v3 / v3.1 signer; 0 and 0 otherwise
  uint32_t maxSdk = 0;
};

struct EntryFeature {
  std::string name;
  uint32_t size = 0;
  std::string crc;   // as crcText writes it
  std::string rule;  // "name|size|crc", the ZipEntry text
};

struct StringFeature {
  std::string text;  // cut to maxStringBytes
  size_t bytes = 0;  // its whole length
  bool cut = false;
};

struct ImageFeatures {
  std::string name;  // "classes.dex", ...
  std::string sha256;
  std::vector<std::string> classes;    // dotted, in file order
  std::vector<StringFeature> strings;  // with FeaturesOptions::strings only
};

struct PackageFeatures {
  std::string path;
  std::optional<std::string> packageName;  // absent when the manifest could not be read
  int32_t versionCode = 0;
  uint32_t size = 0;
  std::string sha256;
  std::vector<SignerFeature> signers;
  std::optional<std::string> certMd5;  // the digest the platform takes; absent when none verifies
  uint32_t targetSdk = 0;              // the Android release it was chosen for
  std::vector<EntryFeature> entries;   // in name order
  std::vector<ImageFeatures> images;   // in load order
  std::vector<std::string> problems;   // what could not be read, for people
};

// The features of the package at `path`. false with `error` set when it cannot be opened or
// hashed; what could not be read past that is listed in `out.problems`.
bool readPackageFeatures(const std::string& path, const FeaturesOptions& options,
                         PackageFeatures& out, std::string& error);

// Lists the features of every package of `options.paths` to `out` in the format chosen; a
// package that cannot be read gives one line on `err`. kExitClean, or kExitError when some
// package could not be read or a write failed.
int runFeatures(const FeaturesOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kiln

#endif  // AMSCAN_CLI_FEATURES_COMMAND_H_
