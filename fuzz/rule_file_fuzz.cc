// The amscan tool's rule file: the input is the file's text, read by the tool's bounded reader
// (readRuleText), and parsed as JSON by nlohmann's own reader (no exceptions), read with
// parseRuleFile and applied to a database by the update path. What the bounded reader takes,
// the plain one must take alike. The result, dumped back as a rule file with databaseToJson, must
// read again and rebuild the same records.
#include "cli/rule_file.h"
#include "cli/rule_file_reader.h"
#include "database/amf_database.h"
#include "database/malware_update.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

namespace kiln {
namespace {

AmfDatabase applied(const RuleFile& rules) {
  AmfDatabase db;
  VirusServerInfo server;
  server.dataVersion = rules.dataVersion;
  applyMalwareUpdate(db, server, rules.records);
  return db;
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::istringstream stream{std::string(text)};
  RuleFile bounded;
  std::string boundedError;
  const bool read = readRuleText(stream, UpdateLimits(), bounded, boundedError);
  fuzz::check(read || !boundedError.empty(), "the bounded reader refused without a reason");
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  fuzz::check(!read || !json.is_discarded(), "the bounded reader took what is not JSON");
  if (json.is_discarded()) return 0;
  RuleFile rules;
  std::string error;
  if (!parseRuleFile(json, rules, error)) {
    fuzz::check(!error.empty(), "a refused rule file without a reason");
    fuzz::check(!read, "the bounded reader took a rule file the plain one refuses");
    return 0;
  }
  fuzz::check(!read || bounded.records == rules.records, "the two readers disagree");
  const AmfDatabase db = applied(rules);
  const nlohmann::ordered_json dump = databaseToJson(db, rules.dataVersion, kAmfFormatVersion);
  const std::string dumped = dump.dump();
  RuleFile again;
  if (!parseRuleFile(nlohmann::json::parse(dumped), again, error)) {
    // Only a feature with no text form is dumped as a blob, which the reader refuses by design.
    fuzz::check(dumped.find("\"blob\":") != std::string::npos,
                "a dumped database does not read back");
    return 0;
  }
  fuzz::check(applied(again).records == db.records, "the dump does not rebuild the records");
  return 0;
}
