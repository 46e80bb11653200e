// Damaged packages for running amscan over hostile input: a deterministic set of broken APK files
// made with the fixture builders (truncated, bit-flipped, random bytes, zip bombs that lie about
// their sizes, archives with tens of thousands of names, a thousand DEX images, DEX images and
// manifests whose tables lie, broken signature blocks), and one legitimate package with a large
// DEX image to measure the scanner against. Plain functions; one thread at a time (they share a
// cache of deflated streams).
#ifndef AMSCAN_TOOLS_DAMAGE_DAMAGED_PACKAGES_H_
#define AMSCAN_TOOLS_DAMAGE_DAMAGED_PACKAGES_H_

#include "tools/fixtures/pkcs7_builder.h"
#include "tools/fixtures/test_files.h"

#include <cstddef>
#include <string>

namespace kiln::damage {

// The file name of damaged package `index`: "NNNN-kind.apk", where kind names how it is broken
// ("truncated", "bomb-dex-small", "names-100000-count-34464", ...). The same index always gives
// the same kind; the heavy kinds (bombs, the big directories, the thousand DEX images) are the
// first indices, so every set of more than a dozen packages holds each of them once.
std::string damagedName(size_t index);

// The bytes of damaged package `index`, the same on every call for the same signer.
fixtures::Bytes damagedPackage(size_t index, const fixtures::TestCertificate& signer);

// The class-table bomb, one of the heavy kinds ("bomb-class-table"): a classes.dex of this many
// bytes (255 MiB, under a megabyte deflated) that is nothing but a header and millions of class
// definitions whose type index is 0xFFFFFFFF, outside its empty type table.
inline constexpr size_t kClassTableBombDexBytes = 255u * 1024 * 1024 - 16;

// A well-formed signed package whose classes.dex is about `dexBytes` long (classes and constant
// strings), as the measure of what a legitimate package costs.
fixtures::Bytes referencePackage(size_t dexBytes, const fixtures::TestCertificate& signer);

// Writes packages 0..count-1 into `dir` (which must exist). False on the first write error.
bool writeDamagedPackages(const std::string& dir, size_t count,
                          const fixtures::TestCertificate& signer);

}  // namespace kiln::damage

#endif  // AMSCAN_TOOLS_DAMAGE_DAMAGED_PACKAGES_H_
