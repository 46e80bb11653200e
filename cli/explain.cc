/*
 * Puts a ScanExplanation into words, as indented text lines or as a JSON object. Both forms walk
 * the matches in the order they arrive and treat the first as the reported one; nothing here sorts
 * them. Names are looked up by each match's position, so the records passed in must be those of
 * the database the scan used. verdictRule supplies the closing reason in both forms.
 */
#include "cli/explain.h"

#include "apk/apk_file.h"
#include "cli/scan_output.h"
#include "database/feature_rule.h"
#include "engine/feature_kind.h"
#include "engine/verdict.h"

namespace kiln {
namespace {

using nlohmann::ordered_json;

// A type without a known name reads as "type 99", for instance, because building a string from a
// null pointer is undefined.
std::string kindOf(int32_t type) {
  const char* name = featureKindName(type);
  return name == nullptr ? "type " + std::to_string(type) : name;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Counts the first match itself, so categories 2, 2 and 5 give 2. With any match present the
// result is at least 1.
size_t sameCategory(const ScanExplanation& e) {
  size_t n = 0;
  for (const RecordMatch& m : e.matches) n += m.category == e.matches[0].category ? 1 : 0;
  return n;
}

// The pointer refers into the vector and lasts only while the vector is unchanged. A position past
// the end gives null, and the callers then leave the name blank.
const MalwareRecord* recordAt(const std::vector<MalwareRecord>& records, size_t position) {
  return position < records.size() ? &records[position] : nullptr;
}

}  // namespace

std::string signerChoiceText(const ScanExplanation::SignerChoice& choice) {
  std::string text = std::string(signatureSchemeName(choice.scheme)) + " signer, taken for SDK " +
                     std::to_string(choice.targetSdk);
  const std::string range = sdkRangeText(choice.minSdk, choice.maxSdk);
  if (!range.empty()) text += " (it serves " + range + ")";
  return text;
}

ordered_json signerChoiceToJson(const ScanExplanation::SignerChoice& choice) {
  ordered_json json{{"scheme", signatureSchemeName(choice.scheme)},
                    {"targetSdk", choice.targetSdk}};
  // Two zeros stand for no range and become null. If either bound is set, both are written as
  // numbers, so 28 and 0 stay 28 and 0.
  const bool ranged = choice.minSdk != 0 || choice.maxSdk != 0;
  json["minSdk"] = ranged ? ordered_json(choice.minSdk) : ordered_json(nullptr);
  json["maxSdk"] = ranged ? ordered_json(choice.maxSdk) : ordered_json(nullptr);
  return json;
}

// Narrows down step by step: no match, a single match, the best category, and last the choice
// among records sharing that category.
std::string verdictRule(const ScanExplanation& e) {
  if (e.matches.empty()) return "no record matched";
  if (e.matches.size() == 1) return "the only matching record";
  const RecordMatch& best = e.matches[0];
  std::string rule = categoryName(best.category) + " ranks best among the matches";
  const size_t peers = sameCategory(e);
  if (peers == 1) return rule;
  rule += "; of its " + std::to_string(peers) + " records ";
  // Outside kPreferredCategory the priority plays no part in the wording.
  if (best.category != kPreferredCategory) return rule + "the latest in the database wins";
  rule += "the greatest priority wins (" + std::to_string(best.priority) + ")";
  // Two or more peers guarantee a second match. The tie is looked for only there, which relies on
  // the matches being ordered: priorities 9, 9, 4 add the clause, 9, 4, 4 do not.
  if (e.matches[1].category == best.category && e.matches[1].priority == best.priority) {
    rule += ", and of equal priorities the latest in the database";
  }
  return rule;
}

ordered_json explanationToJson(const ScanExplanation& e,
                               const std::vector<MalwareRecord>& records) {
  ordered_json matches = ordered_json::array();
  for (size_t i = 0; i < e.matches.size(); ++i) {
    const RecordMatch& m = e.matches[i];
    ordered_json features = ordered_json::array();
    for (const FeatureEvidence& f : m.features) {
      ordered_json held = ordered_json::array();
      for (const EvidenceHit& hit : f.hits) {
        held.push_back({{"listed", hit.listed}, {"found", hit.found}, {"in", hit.where}});
      }
      // Slots count from 0 and are shown from 1.
      features.push_back({{"kind", kindOf(f.type)}, {"feature", f.slot + 1}, {"held", held}});
    }
    const MalwareRecord* record = recordAt(records, m.position);
    matches.push_back({{"recordId", m.id},
                       {"position", m.position},
                       {"category", m.category},
                       {"categoryName", categoryName(m.category)},
                       {"priority", m.priority},
                       {"name", record ? record->text5 : ""},
                       {"reported", i == 0},
                       {"features", std::move(features)}});
  }
  ordered_json json{
      {"reported", e.matches.empty() ? ordered_json(nullptr) : ordered_json(e.matches[0].id)},
      {"rule", verdictRule(e)},
      {"matches", std::move(matches)}};
  if (e.signer.has_value()) json["signer"] = signerChoiceToJson(*e.signer);
  return json;
}

std::string explanationText(const ScanExplanation& e, const std::vector<MalwareRecord>& records) {
  std::string text;
  for (size_t i = 0; i < e.matches.size(); ++i) {
    const RecordMatch& m = e.matches[i];
    const MalwareRecord* record = recordAt(records, m.position);
    text += "  match " + std::to_string(i + 1) + ": record " + std::to_string(m.id);
    if (record != nullptr && !record->text5.empty()) text += " " + record->text5;
    text += ", " + categoryName(m.category) + ", priority " + std::to_string(m.priority) +
            (i == 0 ? " (reported)" : "") + "\n";
    // A feature without hits prints no line here, while the JSON form keeps it with an empty
    // "held" list.
    for (const FeatureEvidence& f : m.features) {
      for (const EvidenceHit& hit : f.hits) {
        text += "    " + kindOf(f.type) + " " + quoted(hit.listed) + ": " + heldText(f.type, hit) +
                "\n";
      }
    }
  }
  if (e.signer.has_value()) text += "  signer: " + signerChoiceText(*e.signer) + "\n";
  text += "  verdict: " + verdictRule(e) + "\n";
  return text;
}

}  // namespace kiln
