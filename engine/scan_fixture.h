// Test fixtures of the engine: databases written through the server-update path and packages
// generated with the project's zip, DEX and PKCS#7 builders. For tests and the JVM test's fixture
// program only. Plain functions; one thread per output file.
#ifndef AMSCAN_ENGINE_SCAN_FIXTURE_H_
#define AMSCAN_ENGINE_SCAN_FIXTURE_H_

#include "packets/packets.h"
#include "tools/fixtures/zip_builder.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kiln {

// Readable failures of the tests that compare whole results.
std::ostream& operator<<(std::ostream& out, const ApkKey& key);
std::ostream& operator<<(std::ostream& out, const AvScanResult& result);

}  // namespace kiln

namespace kiln::testing {

// A feature in the server's text form, for feature type 1001..1009 (any other type passes as is).
VirusFeature serverFeature(int32_t type, std::string text);

// An add-or-replace VirusInfo whose reported texts and numbers are derived from `id`, so that
// expectedVerdict can name them: text5 "name-<id>", text6 "desc-<id>", text8 "kind-<id>",
// text10 "note-<id>", number4 id * 10.
VirusInfo virusInfo(int32_t id, int32_t category, std::vector<VirusFeature> features,
                    int32_t priority = 0);

// The verdict a scan of `request` gives when the record of virusInfo(id, category, ...) is the
// one reported (category 0: none reported).
AvScanResult expectedVerdict(const ApkKey& request, int32_t id, int32_t category);

// The same for a request whose package cannot be opened: analysisStatus
// kAnalysisPackageUnreadable, reason "package not opened".
AvScanResult unopenedVerdict(const ApkKey& request, int32_t id, int32_t category);

// Creates the database at `path` anew with `infos` through the server-update path; returns what
// the update's save returns.
int createDatabase(const std::string& path, const std::vector<VirusInfo>& infos,
                   int32_t dataVersion = 1);

// Creates or updates the database at `path` with `infos`; returns what the update's save returns.
int writeDatabase(const std::string& path, const std::vector<VirusInfo>& infos,
                  int32_t dataVersion = 1);

struct PackageContents {
  bool withDex = true;  // classes.dex; with no classes listed it defines fixture.Placeholder
  std::vector<std::string> classes = {};                          // dotted names, "com.a.B"
  std::vector<std::string> strings = {};                          // further DEX strings
  std::vector<std::pair<std::string, std::string>> entries = {};  // further stored entries
  bool signedWithRsa = false;  // adds META-INF/CERT.SF and CERT.RSA over a fresh certificate
};

// Writes the package; returns the MD5 text of its certificate when signed (empty otherwise), or
// "error" when a builder or the write failed.
std::string writePackage(const std::string& path, const PackageContents& contents);

}  // namespace kiln::testing

#endif  // AMSCAN_ENGINE_SCAN_FIXTURE_H_
