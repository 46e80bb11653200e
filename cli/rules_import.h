// `amscan rules import`: the indicators of a threat feed as a rule file (rule_file.h,
// docs/rules.md). Three sources are read:
//
//   a hash list  one digest per line, an optional name after white space (sha256sum's and
//                md5sum's output too); blank lines and lines starting with # are skipped. A
//                digest of 64 hex digits is a package's SHA-256, one of 32 a signing
//                certificate's MD5.
//   a CSV        a header naming the columns (any case): sha256; md5, cert_md5 or
//                x509-fingerprint-md5; package, package_name or mobile-application-id; or a
//                type and a value column holding MISP attribute types; name and description
//                are the texts of the row. Other columns are ignored. RFC 4180 quoting.
//   a MISP event its JSON export ({"Event": ...}, {"response": [{"Event": ...}]} or a list of
//                them): the attributes of each event and of its objects, of types sha256, md5,
//                x509-fingerprint-md5 and mobile-application-id (and composite types such as
//                filename|sha256); the event's info names its records.
//
// A sha256 becomes {"kind": "PackageSha256"} (lower-case hex), an md5 or a certificate
// fingerprint {"kind": "CertMd5"} (upper-case hex, colons dropped), a package name
// {"kind": "PackageName"}. Records are numbered from firstId up. Per indicator, each indicator
// (once, however often listed) is a record of one feature; per event, each kind of each event is
// one record whose feature lists every value of that kind (a record holds when all of its
// features hold, so indicators of two kinds cannot share one). The hash list and the CSV are one
// event. readIndicators and importedRuleFile are pure, for any thread; runRulesImport reads the
// feed (the standard input for "-") and writes the file, once per process.
#ifndef AMSCAN_CLI_RULES_IMPORT_H_
#define AMSCAN_CLI_RULES_IMPORT_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

enum class ImportSource { kHashList, kCsv, kMisp };

struct ImportOptions {
  ImportSource source = ImportSource::kHashList;
  bool perEvent = false;  // one record per event and kind instead of one per indicator
  int32_t firstId = 1;
  int32_t category = 3;
  int32_t priority = 0;
  // A text given applies to every record; without it, the source's own where it has one: the
  // name of a hash-list line, the name and description columns, the event's info. A record
  // left without a name is named by its kind and value.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string label;
  std::string advice;
  std::optional<int32_t> dataVersion;
};

struct Indicator {
  std::string kind;  // PackageSha256, CertMd5 or PackageName
  std::string value;
  std::string name;
  std::string description;
};

struct ImportEvent {
  std::string name;  // a MISP event's info; empty for a hash list or a CSV
  std::vector<Indicator> indicators;
};

// Reads the indicators of `text`, taken from `source` as `origin` names it in messages. Every
// line or attribute at fault adds one message to `errors` ("list.txt:3: ..."); what could be read
// is in `events` either way.
void readIndicators(ImportSource source, std::string_view text, const std::string& origin,
                    std::vector<ImportEvent>& events, std::vector<std::string>& errors);

// The rule file of `events` under `options`.
nlohmann::ordered_json importedRuleFile(const std::vector<ImportEvent>& events,
                                        const ImportOptions& options);

// `amscan rules import`: reads `input`, writes the rule file to `output` ("-" or empty: `out`)
// and says on `err` how many records it wrote. kExitClean; kExitError, writing nothing, when a
// file cannot be read or written, when any indicator is at fault (each is named) or when there
// is no indicator.
int runRulesImport(const std::string& input, const std::string& output,
                   const ImportOptions& options, std::ostream& out, std::ostream& err);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULES_IMPORT_H_
