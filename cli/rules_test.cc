/*
 * Loads a rule file into a scanner and, once the scans are done, reports the records that matched
 * nothing. Records are identified by their position in the scanner's database, which the outcomes'
 * matched and ruleHolds also use, so the database has to stay the same between the scans and the
 * report.
 */
#include "cli/rules_test.h"

#include "cli/db_commands.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"

#include <algorithm>
#include <iostream>

namespace kiln {
namespace {

using nlohmann::ordered_json;

// Flattens bundles into their inner packages and drops those that ended in an error. The pointers
// refer into the caller's outcomes, which must outlive them unchanged.
void collectLeaves(const Outcome& o, std::vector<const Outcome*>& out) {
  if (o.inner.empty()) {
    if (o.error.empty()) out.push_back(&o);
    return;
  }
  for (const Outcome& inner : o.inner) collectLeaves(inner, out);
}

}  // namespace

bool useRuleFile(const std::string& path, bool strict, Scanner& scanner) {
  RuleFile rules;
  // The rules are checked only after a successful read; either failure leaves the scanner
  // untouched.
  if (!readRuleFile(path, rules, std::cerr) || !checkRules(path, rules, strict, std::cerr)) {
    return false;
  }
  AmfDatabase db;
  VirusServerInfo server;
  server.dataVersion = rules.dataVersion;
  applyMalwareUpdate(db, server, rules.records);
  scanner.useDatabase(std::move(db));
  return true;
}

// `rules test`: each record that matched no package, and in how many packages each of its rules
// held, so that the rule that keeps it from matching shows.
void reportUnmatched(const std::vector<Outcome>& outcomes, const Scanner& scanner, bool json) {
  std::vector<const Outcome*> leaves;
  for (const Outcome& o : outcomes) collectLeaves(o, leaves);
  const std::vector<MalwareRecord>& records = scanner.database().records;
  ordered_json unmatched = ordered_json::array();
  std::string text;
  for (size_t c = 0; c < records.size(); ++c) {
    const bool matched = std::any_of(leaves.begin(), leaves.end(), [&](const Outcome* o) {
      return std::find(o->matched.begin(), o->matched.end(), c) != o->matched.end();
    });
    if (matched) continue;
    const MalwareRecord& record = records[c];
    ordered_json rules = ordered_json::array();
    std::string held;
    for (size_t j = 0; j < record.features.size(); ++j) {
      const size_t n =
          static_cast<size_t>(std::count_if(leaves.begin(), leaves.end(), [&](const Outcome* o) {
            // An outcome may hold fewer entries than there are records or features; a missing one
            // counts as not held.
            return c < o->ruleHolds.size() && j < o->ruleHolds[c].size() && o->ruleHolds[c][j];
          }));
      const char* kind = featureKindName(record.features[j].type);
      const std::string name =
          kind == nullptr ? "type " + std::to_string(record.features[j].type) : kind;
      rules.push_back({{"feature", j + 1}, {"kind", name}, {"heldIn", n}});
      // Gives, for example, "CertMd5 (feature 1) held in none, ClassPrefix (feature 2) held in 3".
      held += (held.empty() ? "" : ", ") + name + " (feature " + std::to_string(j + 1) +
              ") held in " + (n == 0 ? std::string("none") : std::to_string(n));
    }
    unmatched.push_back({{"recordId", record.id}, {"name", record.text5}, {"features", rules}});
    text += "record " + std::to_string(record.id) +
            (record.text5.empty() ? "" : " " + record.text5) + " matched no package" +
            (held.empty() ? ": it has no feature" : ": " + held) + "\n";
  }
  if (json) {
    // JSON output prints the object even when the list is empty.
    std::cout << ordered_json{{"schema", kJsonSchema}, {"unmatched", unmatched}}.dump() << "\n";
  } else {
    std::cout << (text.empty() ? "every record matched at least one package\n" : text);
  }
}

}  // namespace kiln
