// Generated databases and packages for the scan benchmarks.
//
// generateVirusInfos mixes the nine feature kinds in the shares of a real malware database: about
// a third constant strings, a third class prefixes and suffixes (MinClassSuffix among them), the
// rest certificates, package names with version ranges, zip entries and package sizes. The words
// are drawn from a seeded generator, so one seed gives the same database every time.
// generateCommonPartInfos gives the same mix with a share of its records (kCommonShare percent)
// keyed on a part that one package has, the mix's part, beside parts the package lacks: what a
// real database holds on entry names every package holds, a popular signer, a common class
// suffix, or version ranges of one package name. Those records never match the package, so a scan
// that tests them one by one pays for rules that could not hold.
// generatePackage writes a package of about the size asked for: DEX images of classes and
// strings from another vocabulary (so few rules hit), and stored assets for the rest.
// Plain functions; one thread per output.
#ifndef AMSCAN_BENCH_RULE_GENERATOR_H_
#define AMSCAN_BENCH_RULE_GENERATOR_H_

#include "packets/packets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiln::bench {

// What one package holds, for the records that key on it.
struct PackageFacts {
  std::string packageName;  // as the scan requests it
  int32_t versionCode = 0;  // as the scan requests it
  std::string signer;       // the MD5 of its certificate, as the request gives it
  std::string classPrefix;  // begins some of its class names
  std::string classSuffix;  // ends one of its class names
  std::string constant;     // a string of its DEX images
  std::vector<std::string> entryNames;
};

// The part the common records of a mix key on.
enum class CommonPart { kVersionRange, kSigner, kZipEntry, kClassPrefix, kClassSuffix, kConstant };
inline constexpr int kCommonShare = 15;

// `count` add-or-replace records with ids 1..count; with `certificatesOnly`, each holds one
// CertMd5 rule and nothing else.
std::vector<VirusInfo> generateVirusInfos(size_t count, uint32_t seed,
                                          bool certificatesOnly = false);

// As generateVirusInfos, with kCommonShare percent of the records keyed on `part` of `facts`
// and on a part the package lacks (a version range without facts.versionCode, a size and CRC no
// entry has, a class prefix, a string or a size of another package).
std::vector<VirusInfo> generateCommonPartInfos(size_t count, uint32_t seed, CommonPart part,
                                               const PackageFacts& facts);

// Writes the package; false on a builder or write failure. Its META-INF/CERT.RSA signs nothing,
// unless `signedAsReleased`: then it is signed as a release is, v1 (CERT.SF and CERT.RSA), v2 and
// v3, every signature one the scanner verifies.
bool generatePackage(const std::string& path, size_t bytes, uint32_t seed,
                     bool signedAsReleased = false);

}  // namespace kiln::bench

#endif  // AMSCAN_BENCH_RULE_GENERATOR_H_
