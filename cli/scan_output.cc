/*
 * Builds the two printed forms of an Outcome and picks the inner package that stands for a bundle.
 * Both outcomeToJson and outcomeLine test the error first: once it is set, no verdict or analysis
 * is shown, while the bundle part may still follow. The JSON side is assembled from the small
 * converters of the unnamed namespace, the text side from the same record fields and categoryName.
 * worstOutcome orders packages through severity and, between two detections, through the
 * category's rank. Nothing is kept between calls.
 */
#include "cli/scan_output.h"

#include "cli/output_text.h"
#include "engine/analysis_status.h"
#include "engine/verdict.h"

#include <array>
#include <optional>

namespace kiln {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of the pairs here is the order in the output.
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

// Called for each outcome without an error, detected or not, so a reader of the JSON has to look
// at "detected" and not at the presence of "verdict".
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
  // Null keeps the key in place: "signatureProblem" and "readProblem" appear in every analysis
  // object, with or without a note.
  if (!note) return nullptr;
  ordered_json json{{"code", analysisCodeName(note->code)}, {"text", jsonText(note->text)}};
  if (!note->entry.empty()) json["entry"] = jsonText(note->entry);
  return json;
}

ordered_json notesToJson(const std::vector<AnalysisNote>& notes) {
  // An explicit array makes an empty list print as []; a default-constructed value would print as
  // null.
  ordered_json json = ordered_json::array();
  for (const AnalysisNote& note : notes) json.push_back(noteToJson(note));
  return json;
}

ordered_json analysisToJson(const ScanReport& report, bool complete) {
  const ApkAnalysisReport& apk = report.package;
  ordered_json images = ordered_json::array();
  for (const DexImageReport& image : apk.dexImages) {
    ordered_json item{
        {"name", jsonText(image.name)}, {"version", jsonText(image.version)}, {"read", image.read}};
    // The reason is added only for an image that was not read, and is itself null when no note was
    // recorded.
    if (!image.read) item["skipReason"] = noteToJson(image.skipReason);
    images.push_back(std::move(item));
  }
  ordered_json signers = ordered_json::array();
  for (const SignerIdentityReport& signer : apk.signers) {
    // Pairs that each begin with a string become one JSON object per signer, not an array of
    // arrays.
    signers.push_back({{"scheme", signatureSchemeName(signer.scheme)},
                       {"pastSigner", signer.pastSigner},
                       {"certMd5", signer.md5}});
  }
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

// Lower is worse: 0 error, 1 detection, 2 incomplete, 3 fully analysed with nothing found.
// Detection is tested before completeness, so an incomplete analysis that still found something
// counts as 1.
int severity(const Outcome& o) {
  if (!o.error.empty()) return 0;
  if (o.detected) return 1;
  return o.complete ? 3 : 2;
}

}  // namespace

std::string categoryName(int32_t category) {
  static constexpr std::array<const char*, 4> kRanks = {"ranked first", "ranked second",
                                                        "ranked third", "unranked"};
  // The rank indexes a four-entry table unchecked, so categoryRank must stay within 0 to 3; a new
  // rank needs a new entry here.
  return "category " + std::to_string(category) + " (" + kRanks[categoryRank(category)] + ")";
}

// One non-default field is enough: a result with record id 0 but a name still counts. The fields
// tested are the ones verdictToJson prints.
bool isDetection(const AvScanResult& r) {
  return r.virusId != 0 || r.category != 0 || r.number4 != 0 || !r.text5.empty() ||
         !r.text6.empty() || !r.text8.empty() || !r.text10.empty();
}

ordered_json outcomeToJson(const Outcome& o) {
  ordered_json json{{"schema", kJsonSchema}, {"path", jsonText(o.path)}};
  if (!o.error.empty()) {
    json["error"] = jsonText(o.error);
  } else {
    if (!o.warning.empty()) json["warning"] = jsonText(o.warning);
    json["request"] = keyToJson(o.result.apkKey);
    json["detected"] = o.detected;
    json["verdict"] = verdictToJson(o.result);
    json["analysis"] = analysisToJson(o.report, o.complete);
  }
  // Outside the error branch, so a bundle represented by a failed package still gives its package
  // count and worst path.
  if (o.isBundle) {
    json["bundle"] = ordered_json{{"packages", o.inner.size()}, {"worst", jsonText(o.worstInner)}};
  }
  // A default-constructed JSON value is null, which leaves the key out when no explanation was
  // made.
  if (!o.explanation.is_null()) json["explanation"] = o.explanation;
  return json;
}

std::string outcomeLine(const Outcome& o) {
  std::string line = o.path + ": ";
  if (!o.error.empty()) {
    line += "ERROR " + o.error;
  } else if (o.detected) {
    const AvScanResult& r = o.result;
    line += "DETECTED " + (r.text5.empty() ? std::string("(no name)") : r.text5);
    line += " | record " + std::to_string(r.virusId) + " | " + categoryName(r.category);
    if (!r.text8.empty()) line += " | label: " + r.text8;
    if (!r.text6.empty()) line += " | " + r.text6;
    if (!r.text10.empty()) line += " | advice: " + r.text10;
  } else {
    line += "clean";
  }
  // Applies to detections as well as clean results, giving for example "a.apk: clean [incomplete
  // analysis: ...]".
  if (o.error.empty() && !o.complete) {
    line += " [incomplete analysis: " + analysisReason(o.report) + "]";
  }
  if (o.isBundle && !o.inner.empty()) {
    line += " [bundle of " + std::to_string(o.inner.size()) +
            (o.inner.size() == 1 ? " package" : " packages");
    // worstInner must start with path and one separator character. With path "a.apks" and
    // worstInner "a.apks!base.apk", substr(7) leaves "base.apk"; a worstInner shorter than path
    // would make substr throw.
    if (o.inner.size() > 1) line += ", worst: " + o.worstInner.substr(o.path.size() + 1);
    line += "]";
  }
  return line;
}

// One pass with strict comparisons, so the earliest of equals is kept. For severities 3, 1, 1
// where the last has the better category rank, worst moves 0, 1, 2. An empty list would yield 0,
// which indexes nothing.
size_t worstOutcome(const std::vector<Outcome>& inner) {
  size_t worst = 0;
  for (size_t i = 1; i < inner.size(); ++i) {
    const int a = severity(inner[i]);
    const int b = severity(inner[worst]);
    const bool betterDetection =
        a == 1 && b == 1 &&
        categoryRank(inner[i].result.category) < categoryRank(inner[worst].result.category);
    if (a < b || betterDetection) worst = i;
  }
  return worst;
}

}  // namespace kiln
