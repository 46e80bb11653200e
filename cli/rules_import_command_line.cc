// The options of `amscan rules import`, kept beside the import rather than in command_line.cc.
#include "cli/command_line.h"

#include <cstdint>
#include <limits>
#include <map>

namespace kiln {

// Adds `import` to `rules` and binds its options to members, so nothing is read here: CLI11 fills
// importFrom, importInput, importOutput and importOptions when the command line is parsed. CLI11
// keeps references to them, so this object must stay where it is until parsing is over.
void CommandLine::addImport(CLI::App& rules) {
  importCommand = rules.add_subcommand(
      "import",
      "Turn a threat feed into a rule file: a hash list (a digest per line, an optional name "
      "after it), a CSV with a header naming its columns, or a MISP event's JSON export. A "
      "sha256 becomes a PackageSha256 feature, an md5 or x509-fingerprint-md5 a CertMd5 (the "
      "signing certificate's MD5), a mobile-application-id a PackageName");
  ImportOptions& o = importOptions;
  // A validator that also stores its result: CLI11 takes an empty string as valid and other text
  // as the error to show. `--from csv` thus leaves the word in importFrom and kCsv in o.source.
  // The match is exact, so `CSV` is refused.
  const auto source = [&o](const std::string& name) -> std::string {
    static const std::map<std::string, ImportSource> kSources = {
        {"hashes", ImportSource::kHashList},
        {"csv", ImportSource::kCsv},
        {"misp", ImportSource::kMisp}};
    const auto found = kSources.find(name);
    if (found == kSources.end()) return "not hashes, csv or misp";
    o.source = found->second;
    return "";
  };
  importCommand->add_option("--from", importFrom, "What INPUT is: hashes, csv or misp")
      ->required()
      ->check(source, "", "")
      ->type_name("hashes|csv|misp");
  importCommand->add_option("INPUT", importInput, "The feed (- for the standard input)")
      ->required();
  importCommand
      ->add_option("-o,--output", importOutput, "Write the rule file here (default: stdout)")
      ->type_name("FILE");
  importCommand->add_flag("--per-event", o.perEvent,
                          "One record per event and kind, listing every value of the kind, "
                          "instead of one record per indicator");
  // Zero and negative ids are refused while parsing. The help shows the value o.firstId holds at
  // this point, 1 by the default in ImportOptions.
  importCommand
      ->add_option("--first-id", o.firstId, "The id of the first record; the next count up")
      ->capture_default_str()
      ->check(CLI::Range(1, std::numeric_limits<int32_t>::max()))
      ->type_name("N");
  importCommand->add_option("--category", o.category, "The records' category")
      ->capture_default_str()
      ->type_name("N");
  importCommand->add_option("--priority", o.priority, "The records' priority")
      ->capture_default_str()
      ->type_name("N");
  // An optional stays empty unless the flag is given, which is how the import tells a text for all
  // records from the feed's own texts.
  importCommand->add_option("--name", o.name,
                            "Every record's name (default: the feed's own: a line's name, the "
                            "name column, the event's info; else the kind and value)");
  importCommand->add_option("--description", o.description,
                            "Every record's description (default: the feed's own)");
  importCommand->add_option("--label", o.label, "Every record's label");
  importCommand->add_option("--advice", o.advice, "Every record's advice");
  importCommand->add_option("--data-version", o.dataVersion, "The rule file's data version")
      ->type_name("N");
}

}  // namespace kiln
