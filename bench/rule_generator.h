// Generated databases and packages for the scan benchmarks.
//
// generateVirusInfos mixes the nine feature kinds in the shares of a real malware database: about
// a third constant strings, a third class prefixes and suffixes (MinClassSuffix among them), the
// rest certificates, package names with version ranges, zip entries and package sizes. The words
// are drawn from a seeded generator, so one seed gives the same database every time.
// generatePackage writes a signed package of about the size asked for: DEX images of classes and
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

// `count` add-or-replace records with ids 1..count; with `certificatesOnly`, each holds one
// CertMd5 rule and nothing else.
std::vector<VirusInfo> generateVirusInfos(size_t count, uint32_t seed,
                                          bool certificatesOnly = false);

// Writes the package; false on a builder or write failure.
bool generatePackage(const std::string& path, size_t bytes, uint32_t seed);

}  // namespace kiln::bench

#endif  // AMSCAN_BENCH_RULE_GENERATOR_H_
