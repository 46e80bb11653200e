/*
 * Collects what a scan finds and writes it as one SARIF log at the end. Each outcome passes
 * through add, which files failures and warnings as notifications, and a detection as a result
 * plus the rule it refers to; nothing is printed then. summary joins results to rules by record id
 * and writes the log, so it must come after the last outcome. Both outcome and summary hold mutex_
 * while they use these collections, so outcomes may arrive from several threads.
 */
#include "cli/sarif_format.h"

#include "cli/output_text.h"
#include "cli/rule_file.h"
#include "cli/tool_version.h"
#include "engine/analysis_status.h"

#include <cstdio>

namespace kiln {
namespace {

using nlohmann::ordered_json;

constexpr const char* kSarifSchema = "https://json.schemastore.org/sarif-2.1.0.json";

// JSON text must be UTF-8, but a path may hold other bytes; such text goes through printable, and
// valid text stays unchanged.
std::string sarifText(std::string_view text) {
  return isUtf8(text) ? std::string(text) : printable(text);
}

// RFC 3986: what a path segment may hold as it stands.
bool keptInUri(unsigned char c, bool relative) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == ':') return !relative;  // a relative reference's first segment would read as a scheme
  // `%`, `?`, `#`, spaces and bytes above 127 are not in the list and so get escaped; left as they
  // are, `?` or `#` would end the path.
  return std::string_view("-._~!$&'()*+,;=/@").find(static_cast<char>(c)) != std::string_view::npos;
}

ordered_json messageOf(std::string_view text) { return {{"text", sarifText(text)}}; }

ordered_json locationOf(std::string_view path) {
  return ordered_json::array(
      {{{"physicalLocation", {{"artifactLocation", {{"uri", sarifUri(path)}}}}}}});
}

// A detection is of the whole package: its region is every byte of it.
ordered_json packageLocationOf(const Outcome& o) {
  // locationOf gives a list of one, hence the index 0 below. A package of 1000 bytes gets offset 0
  // and length 1000.
  ordered_json location = locationOf(o.path);
  location[0]["physicalLocation"]["region"] = {{"byteOffset", 0},
                                               {"byteLength", o.result.apkKey.apkSize}};
  return location;
}

ordered_json notificationOf(const char* id, const char* level, const std::string& path,
                            std::string_view text) {
  return {{"descriptor", {{"id", id}}},
          {"level", level},
          {"message", messageOf(text)},
          {"locations", locationOf(path)}};
}

// The id must be the same decimal string as ruleId in resultOf, since summary looks rules up by
// it.
ordered_json ruleOf(const AvScanResult& r) {
  const std::string help = "label: " + sarifText(r.text8) + "; advice: " + sarifText(r.text10);
  return {{"id", std::to_string(r.virusId)},
          {"name", sarifText(r.text5)},
          {"shortDescription", messageOf(r.text6)},
          {"help", {{"text", help}}},
          {"properties",
           {{"category", r.category},
            {"categoryName", categoryName(r.category)},
            {"label", sarifText(r.text8)},
            {"advice", sarifText(r.text10)}}}};
}

// The message reads like `Feed.Cert (record 5000, ...): From the feed`; an empty description drops
// the colon too.
ordered_json resultOf(const Outcome& o) {
  const AvScanResult& r = o.result;
  std::string text = sarifText(r.text5) + " (record " + std::to_string(r.virusId) + ", " +
                     categoryName(r.category) + ")";
  if (!r.text6.empty()) text += ": " + sarifText(r.text6);
  return {{"ruleId", std::to_string(r.virusId)},
          {"level", "error"},
          {"message", {{"text", text}}},
          {"locations", packageLocationOf(o)}};
}

}  // namespace

std::string sarifUri(std::string_view path) {
  const bool relative = path.empty() || path[0] != '/';
  std::string uri = relative ? "" : "file://";
  for (const char c : path) {
    // Unsigned, since a negative char would print as eight hex digits instead of two and be cut to
    // fit `escaped`.
    const auto byte = static_cast<unsigned char>(c);
    if (keptInUri(byte, relative)) {
      uri += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  return uri;
}

void SarifFormatter::header(std::ostream& /*out*/) const {}

// The warning becomes a notification of the log.
void SarifFormatter::warning(const Outcome& /*outcome*/, std::ostream& /*err*/) const {}

void SarifFormatter::outcome(const Outcome& outcome, const std::vector<MalwareRecord>& /*records*/,
                             std::ostream& /*out*/) const {
  const MutexLock lock(&mutex_);
  add(outcome);
}

// A bundle's inner packages come as outcomes of their own before it; the bundle adds only a
// failure to list them.
void SarifFormatter::add(const Outcome& o) const {
  if (o.isBundle && !o.inner.empty()) return;
  if (!o.error.empty()) {
    const char* id = o.errorCode == ScanErrorCode::kScanTimeLimit ? "scan-time-limit"
                                                                  : "package-not-scanned";
    notifications_.push_back(notificationOf(id, "error", o.path, o.error));
    return;
  }
  // From here on the cases add up: one package can leave a warning, an incomplete analysis and a
  // detection.
  if (!o.warning.empty()) {
    notifications_.push_back(notificationOf("package-warning", "warning", o.path, o.warning));
  }
  if (!o.complete) {
    notifications_.push_back(notificationOf("analysis-incomplete", "warning", o.path,
                                            "analysis incomplete: " + analysisReason(o.report)));
  }
  if (!o.detected) return;
  // The first detection of a record sets its rule; a later one adds just its result.
  rules_.try_emplace(o.result.virusId, ruleOf(o.result));
  results_.push_back(resultOf(o));
}

void SarifFormatter::summary(const ScanSummary& s, std::ostream& out) const {
  const MutexLock lock(&mutex_);
  // A copy, so the interruption below joins this log without changing what was collected.
  ordered_json notifications = notifications_;
  if (!s.interruptedBy.empty()) {
    const std::string text = "stopped by " + s.interruptedBy + ": " + std::to_string(s.notScanned) +
                             " paths not scanned";
    notifications.push_back({{"descriptor", {{"id", "scan-interrupted"}}},
                             {"level", "error"},
                             {"message", messageOf(text)}});
  }
  ordered_json rules = ordered_json::array();
  std::map<std::string, size_t> index;
  for (const auto& [id, rule] : rules_) {
    // Taken before the push, the size is the position the rule is about to get. With records 7 and
    // 12 in that order, a result with ruleId `12` gets ruleIndex 1. add stores a rule for each
    // result, so the lookup below finds one.
    index[rule["id"].get<std::string>()] = rules.size();
    rules.push_back(rule);
  }
  ordered_json results = results_;
  for (ordered_json& result : results) {
    result["ruleIndex"] = index[result["ruleId"].get<std::string>()];
  }
  // Detections and incomplete analyses leave executionSuccessful true; an error or an interruption
  // makes it false.
  ordered_json invocation{{"executionSuccessful", s.counts.errors == 0 && s.interruptedBy.empty()},
                          {"toolExecutionNotifications", std::move(notifications)},
                          {"properties",
                           {{"packages", s.counts.packages},
                            {"detections", s.counts.detections},
                            {"errors", s.counts.errors},
                            {"incomplete", s.counts.incomplete},
                            {"elapsedSeconds", s.elapsedSeconds}}}};
  ordered_json driver{{"name", "amscan"}, {"version", kAmscanVersion}, {"rules", std::move(rules)}};
  ordered_json run{{"tool", {{"driver", std::move(driver)}}},
                   {"invocations", ordered_json::array({std::move(invocation)})},
                   {"results", std::move(results)}};
  ordered_json log{{"$schema", kSarifSchema},
                   {"version", "2.1.0"},
                   {"runs", ordered_json::array({std::move(run)})}};
  out << jsonLine(log, 2) << "\n";
}

void SarifFormatter::unmatched(const std::vector<UnmatchedRecord>& /*records*/,
                               std::ostream& /*out*/) const {}

// Plain JSON, not a SARIF log, and without the lock, as it uses nothing collected.
void SarifFormatter::database(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion,
                              std::ostream& out) const {
  out << jsonLine(databaseToJson(db, dataVersion, formatVersion), 2) << "\n";
}

}  // namespace kiln
