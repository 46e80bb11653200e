#include "cli/rules_test.h"

#include "cli/rule_file_reader.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"

#include <algorithm>
#include <iostream>

namespace kiln {
namespace {

// `record`, at position `c`, with the number of packages among `leaves` each of its rules held
// in.
UnmatchedRecord unmatchedRecord(const MalwareRecord& record, size_t c,
                                const std::vector<const Outcome*>& leaves) {
  UnmatchedRecord out{record.id, record.text5, {}};
  for (size_t j = 0; j < record.features.size(); ++j) {
    const size_t n =
        static_cast<size_t>(std::count_if(leaves.begin(), leaves.end(), [&](const Outcome* o) {
          return c < o->ruleHolds.size() && j < o->ruleHolds[c].size() && o->ruleHolds[c][j];
        }));
    const char* kind = featureKindName(record.features[j].type);
    out.features.push_back(
        {j + 1, kind == nullptr ? "type " + std::to_string(record.features[j].type) : kind, n});
  }
  return out;
}

}  // namespace

bool useRuleFile(const std::string& path, bool strict, Scanner& scanner) {
  std::vector<VirusInfo> records;
  RuleFileRun run;
  if (!readCheckedRuleFile(
          path, UpdateOptions().limits, strict,
          [&records](VirusInfo&& info, size_t) { records.push_back(std::move(info)); }, run,
          std::cerr)) {
    return false;
  }
  AmfDatabase db;
  VirusServerInfo server;
  server.dataVersion = run.dataVersion;
  applyMalwareUpdate(db, server, records);
  scanner.useDatabase(std::move(db));
  return true;
}

// `rules test`: each record that matched no package, and in how many packages each of its rules
// held, so that the rule that keeps it from matching shows.
void reportUnmatched(const std::vector<Outcome>& outcomes, const Scanner& scanner,
                     const OutputFormatter& format) {
  std::vector<const Outcome*> leaves = scannedPackages(outcomes);
  std::erase_if(leaves, [](const Outcome* o) { return !o->error.empty(); });
  const std::vector<MalwareRecord>& records = scanner.database().records;
  std::vector<UnmatchedRecord> unmatched;
  for (size_t c = 0; c < records.size(); ++c) {
    const bool matched = std::any_of(leaves.begin(), leaves.end(), [&](const Outcome* o) {
      return std::find(o->matched.begin(), o->matched.end(), c) != o->matched.end();
    });
    if (!matched) unmatched.push_back(unmatchedRecord(records[c], c, leaves));
  }
  format.unmatched(unmatched, std::cout);
}

}  // namespace kiln
