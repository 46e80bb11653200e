/*
 * Writes scan outcomes, the run's summary, rules that stayed unmatched and a database's content as
 * JSON. The functions of the unnamed namespace build values and write nothing; outcomeToJson puts
 * a package's object together from them, and the JsonFormatter methods turn the finished value
 * into text on the stream. Outcomes, summary and unmatched list each take one line that carries
 * the schema, so a reader can take the output line by line. The formatter keeps no state between
 * calls. Members appear in the order they are added, since ordered_json keeps it.
 */
#include "cli/json_format.h"

#include "cli/explain.h"
#include "cli/output_text.h"
#include "cli/rule_file.h"
#include "engine/analysis_status.h"

#include <optional>

namespace kiln {
namespace {

using nlohmann::ordered_json;

ordered_json keyToJson(const ApkKey& key) {
  return ordered_json{{"packageName", jsonText(key.packageName)},
                      {"versionCode", key.versionCode},
                      {"apkSize", key.apkSize},
                      {"certMd5", jsonText(key.certMd5)},
                      {"apkPath", jsonText(key.apkPath)},
                      {"passThroughText1", jsonText(key.text1)},
                      {"passThroughText3", jsonText(key.text3)},
                      {"passThroughNumber7", key.number7}};
}

// The numbered fields of the result get their published names here: text5 is the name, text6 the
// description, text8 the label and text10 the advice. Readers of the output depend on these keys.
ordered_json verdictToJson(const AvScanResult& r) {
  return ordered_json{{"recordId", r.virusId},
                      {"category", r.category},
                      {"categoryName", categoryName(r.category)},
                      {"name", jsonText(r.text5)},
                      {"description", jsonText(r.text6)},
                      {"label", jsonText(r.text8)},
                      {"advice", jsonText(r.text10)},
                      {"reportedNumber", r.number4}};
}

// {"code": stable name, "text": for people, "entry": the zip entry when there is one}; null for
// no note.
ordered_json noteToJson(const std::optional<AnalysisNote>& note) {
  if (!note) return nullptr;
  ordered_json json{{"code", analysisCodeName(note->code)}, {"text", jsonText(note->text)}};
  if (!note->entry.empty()) json["entry"] = jsonText(note->entry);
  return json;
}

ordered_json notesToJson(const std::vector<AnalysisNote>& notes) {
  // Starts as an array, because a default-made value is null and an empty list would then be
  // written as null instead of [].
  ordered_json json = ordered_json::array();
  // The note converts to the optional that noteToJson takes, so an element of this list is never
  // null.
  for (const AnalysisNote& note : notes) json.push_back(noteToJson(note));
  return json;
}

// Describes how the package was read, as opposed to the verdict on it. `complete` comes from the
// caller and is passed on unchanged, while status and reason are worked out from the whole report.
ordered_json analysisToJson(const ScanReport& report, bool complete) {
  const ApkAnalysisReport& apk = report.package;
  ordered_json images = ordered_json::array();
  for (const DexImageReport& image : apk.dexImages) {
    ordered_json item{
        {"name", jsonText(image.name)}, {"version", jsonText(image.version)}, {"read", image.read}};
    // Present only for an image that was not read, so its absence goes together with "read": true.
    if (!image.read) item["skipReason"] = noteToJson(image.skipReason);
    images.push_back(std::move(item));
  }
  ordered_json signers = ordered_json::array();
  for (const SignerIdentityReport& signer : apk.signers) {
    // A braced list of pairs that start with a string becomes an object, so this appends one
    // object per signer.
    signers.push_back({{"scheme", signatureSchemeName(signer.scheme)},
                       {"pastSigner", signer.pastSigner},
                       {"verified", signer.verified},
                       {"certMd5", signer.md5}});
  }
  // The problem members stay in place with the value null when there is nothing to report, so a
  // reader finds the same keys for every package analysed here.
  return ordered_json{{"packageOpened", report.packageOpened},
                      {"strictFormats", apk.strictFormats},
                      {"signatureSource", signatureSchemeName(apk.signatureSource)},
                      {"signatureProblem", noteToJson(apk.signatureProblem)},
                      {"readProblem", noteToJson(apk.readProblem)},
                      {"signers", std::move(signers)},
                      {"signersDisagree", apk.signersDisagree},
                      {"signatureDecoys", notesToJson(apk.signatureDecoys)},
                      {"duplicateEntries", notesToJson(apk.duplicateEntries)},
                      {"droppedClassDefinitions", apk.droppedClassDefinitions},
                      {"analysisStatus", analysisStatus(report)},
                      {"analysisReason", analysisReason(report)},
                      {"dexImages", std::move(images)},
                      {"readAsStored", notesToJson(apk.readAsStored)},
                      {"limitsReached", notesToJson(apk.limitsReached)},
                      {"complete", complete}};
}

ordered_json unmatchedToJson(const UnmatchedRecord& record) {
  ordered_json features = ordered_json::array();
  for (const UnmatchedFeature& f : record.features) {
    features.push_back({{"feature", f.feature}, {"kind", f.kind}, {"heldIn", f.heldIn}});
  }
  return {{"recordId", record.recordId},
          {"name", jsonText(record.name)},
          {"features", std::move(features)}};
}

// A failed package has "error" and "code" in place of request, verdict and analysis, so a reader
// should look for "error" first. `records` is needed for the explanation alone.
ordered_json outcomeToJson(const Outcome& o, const std::vector<MalwareRecord>& records) {
  ordered_json json{{"schema", kJsonSchema}, {"path", jsonText(o.path)}};
  if (!o.error.empty()) {
    json["error"] = jsonText(o.error);
    json["code"] = scanErrorCodeName(o.errorCode);
  } else {
    if (!o.warning.empty()) json["warning"] = jsonText(o.warning);
    json["request"] = keyToJson(o.result.apkKey);
    json["detected"] = o.detected;
    json["verdict"] = verdictToJson(o.result);
    // A served outcome brings its analysis along ready-made, and that is written as it stands;
    // otherwise it is built from the report.
    json["analysis"] = o.served ? o.served->details : analysisToJson(o.report, o.complete);
  }
  // Outside the branches above, so a bundle that ended in an error still gives its package count
  // and worst inner package.
  if (o.isBundle) {
    json["bundle"] = ordered_json{{"packages", o.inner.size()}, {"worst", jsonText(o.worstInner)}};
  }
  if (o.explanation) json["explanation"] = explanationToJson(*o.explanation, records);
  return json;
}

}  // namespace

// Nothing may come before the first object, or the output could not be parsed line by line.
void JsonFormatter::header(std::ostream& /*out*/) const {}

// The warning is a member of the package's object.
void JsonFormatter::warning(const Outcome& /*outcome*/, std::ostream& /*err*/) const {}

void JsonFormatter::outcome(const Outcome& outcome, const std::vector<MalwareRecord>& records,
                            std::ostream& out) const {
  out << jsonLine(outcomeToJson(outcome, records)) << "\n";
}

void JsonFormatter::summary(const ScanSummary& s, std::ostream& out) const {
  ordered_json summary{{"packages", s.counts.packages},
                       {"detections", s.counts.detections},
                       {"errors", s.counts.errors},
                       {"incomplete", s.counts.incomplete},
                       {"elapsedSeconds", s.elapsedSeconds}};
  // These three members exist only after an interrupted run; a reader must treat their absence as
  // a run that was not interrupted.
  if (!s.interruptedBy.empty()) {
    summary["interrupted"] = true;
    summary["signal"] = s.interruptedBy;
    summary["packagesNotScanned"] = s.notScanned;
  }
  out << jsonLine(ordered_json{{"schema", kJsonSchema}, {"summary", std::move(summary)}}) << "\n";
}

// Writes its line even for an empty list, as "unmatched": [], so a reader can tell that every rule
// matched from a list that was not asked for.
void JsonFormatter::unmatched(const std::vector<UnmatchedRecord>& records,
                              std::ostream& out) const {
  ordered_json list = ordered_json::array();
  for (const UnmatchedRecord& record : records) list.push_back(unmatchedToJson(record));
  out << jsonLine(ordered_json{{"schema", kJsonSchema}, {"unmatched", std::move(list)}}) << "\n";
}

// Unlike the lines above, this is the object of databaseToJson by itself, with no schema or
// wrapper added here.
void JsonFormatter::database(const AmfDatabase& db, int32_t dataVersion, int32_t formatVersion,
                             std::ostream& out) const {
  out << jsonLine(databaseToJson(db, dataVersion, formatVersion), 2) << "\n";
}

}  // namespace kiln
