/*
 * Declares the command tree of the tool with CLI11 and binds each option to a field of
 * CommandLine, so that a parse fills the object and the kept subcommand pointers tell which
 * command was chosen. The constructor sets up the root and then adds the commands group by group.
 * Several commands write to the same fields, which works because exactly one command is accepted
 * per run. Beside the parser stand two walks over the same tree by plain words: unknownCommand()
 * checks the raw arguments for a misspelt command, and printHelp() finds the command whose help is
 * wanted.
 */
#include "cli/command_line.h"

#include "apk/apk_options.h"
#include "cli/exit_status.h"
#include "database/amf_database.h"
#include "engine/scan_settings.h"

#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <variant>

namespace kiln {
namespace {

// Global options that take a value in the next word.
bool takesValue(const CLI::App& app, const std::string& word) {
  // A word such as `--passphrase-file=F` carries its value itself, so the word after it must not
  // be skipped.
  if (word.rfind("--", 0) != 0 || word.find('=') != std::string::npos) return false;
  const CLI::Option* option = app.get_option_no_throw(word);
  // CLI11 gives flags a type size of 0, so `--quiet` takes no word while `--passphrase-file` takes
  // one. A name this app does not know counts as taking none.
  return option != nullptr && option->get_type_size() != 0;
}

std::string commandList(const CLI::App& app) {
  std::string names;
  // The empty filter makes CLI11 return every declared subcommand; without an argument,
  // get_subcommands() would return the ones already parsed.
  for (const CLI::App* sub : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// Matches the whole name exactly, letter case included, and returns null when there is none. The
// app keeps ownership of the result.
const CLI::App* findSubcommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// --json, which chooses the JSON format for `command`'s output in place of the text.
void addJsonFlag(CLI::App& command, OutputFormat& format, const std::string& help) {
  // The callback runs during the parse, long after this function has returned, so `format` must
  // live as long as `command`. It stays at its default when the flag is not given.
  command.add_flag_callback(
      "--json", [&format] { format = OutputFormat::kJson; }, help);
}

// One option per reading limit of ApkOptions, bound to its field of `apk`; the help shows the
// value `apk` holds now, the default.
void addLimitOptions(CLI::App& command, ApkOptions& apk) {
  // The check below keeps a reference to `limit` and runs at parse time, so the elements of
  // apkLimits() have to outlive the parse.
  for (const ApkLimit& limit : apkLimits()) {
    const std::string help = std::string(limit.meaning) + "; environment: " + limitVariable(limit);
    // The flag takes what the variable takes: decimal digits that fit (CLI11 alone would read
    // an empty value as 0).
    const auto decimal = [&limit](const std::string& text) -> std::string {
      // The value is tried on a scratch object, so checking a text never changes the settings
      // themselves. A text returned from here is reported by CLI11 as the error.
      ApkOptions scratch;
      return setApkLimit(scratch, limit, text) ? "" : "not a number of the limit's range";
    };
    // The limits are fields of different types, held as a variant of member pointers. The generic
    // lambda is compiled once per type, so CLI11 converts each value to the type of its own field.
    std::visit(
        [&](auto member) {
          command.add_option("--" + std::string(limit.name), apk.*member, help)
              ->capture_default_str()
              ->check(decimal, "", "")
              ->type_name("N");
        },
        limit.field);
  }
}

}  // namespace

// The libdeflate version is the one of the header compiled against, the zlib version the one of
// the library in use at run time. The DEX versions and the schema number are plain text and have
// to be kept in step by hand.
std::string versionText() {
  return std::string("amscan ") + kAmscanVersion + "\n" + "inflater: libdeflate " +
         LIBDEFLATE_VERSION_STRING + " for entries of a known size, zlib " + zlibVersion() +
         " for the rest\n" +
         "DEX versions read: 035, 037, 038, 039, 040 (035 only with --strict-formats)\n"
         "database format: AMF version " +
         std::to_string(kAmfFormatVersion) + "\nrule files and JSON output: schema 2";
}

CommandLine::CommandLine()
    : app_(
          "amscan: scans Android packages (APK files) against an enciphered malware-feature "
          "database, and manages databases.",
          "amscan") {
  // Exactly one command per run. The sharing of fields such as dbPath and rulesPath between
  // commands rests on this.
  app_.require_subcommand(1);
  // Global options may follow the command too (`amscan scan --passphrase-file F ...`).
  app_.fallthrough();
  // The footer is copied to new subcommands in the same way. A command that calls footer() itself,
  // as scan does, replaces its copy and so drops the line that points to the manual.
  app_.footer(std::string(kExitStatusText) +
              "\nSee `amscan help COMMAND`, the manual amscan(1) and docs/rules.md.");
  app_.set_version_flag("--version", versionText(),
                        "Print the version, the inflater, the DEX "
                        "versions read and the database format");
  app_.add_option("--passphrase-file", passphraseFile,
                  "Read the database pass phrase from FILE (one trailing newline stripped) "
                  "instead of AMSCAN_PASSPHRASE or the built-in default; it is never printed")
      ->type_name("FILE");
  // The order of these calls is the order in which commandList() and the help name the commands.
  // addDb() also adds key and packets, through addPublisher(), so they come right after db.
  addScan();
  addDb();
  addRules();
  addFeatures();
  addServe();
  // Each word after `help` becomes one element of helpTopic: `amscan help db update` gives "db"
  // and "update", the steps that printHelp() follows down the tree.
  helpCommand = app_.add_subcommand("help", "The help of the tool, or of COMMAND");
  helpCommand->add_option("COMMAND", helpTopic, "A command, such as scan or db update");
}

// Options about what to scan and how to print go to `scan`, those on how packages are read go to
// `settings`. The options that exclude each other are tied together last, once all of them exist.
void CommandLine::addScan() {
  scanCommand = app_.add_subcommand(
      "scan",
      "Scan packages: each FILE named, the standard input for \"-\", each split bundle (.apks, "
      ".xapk, .apkm: every inner package, shown as bundle!inner.apk; the bundle takes the worst "
      "result), and under each DIRECTORY every .apk (any case), bundle, or zip holding "
      "AndroidManifest.xml. Symbolic links inside a directory are not followed. Results come in "
      "path order, one line (or JSON object) per package, then a summary");
  scanCommand->footer(kExitStatusText);
  // The --sarif callback captures this reference, which names the member and not a local, so it
  // stays valid for the life of the object. That is one reason why a CommandLine must not be
  // copied.
  ScanCommandOptions& s = scan;
  CLI::Option* db = scanCommand->add_option("--db", s.databasePath, "The database to scan against")
                        ->type_name("FILE");
  // CLI11 makes an exclusion count both ways, so the order of --db and --server on the command
  // line does not matter. Neither is marked required, so the parser itself accepts a scan that
  // names neither.
  CLI::Option* server =
      scanCommand
          ->add_option("--server", s.serverSocket,
                       "Scan through the `amscan serve` on this Unix socket instead of --db: "
                       "each package passed by descriptor, --jobs of them at once")
          ->excludes(db)
          ->type_name("SOCKET");
  // Not required, since the paths may come from --files-from alone.
  scanCommand->add_option("PATH", s.paths, "Package files, bundles, directories; - for stdin");
  scanCommand
      ->add_option("--files-from", s.filesFrom,
                   "Scan the paths listed in FILE too, one per line (- for stdin)")
      ->type_name("FILE");
  scanCommand->add_flag("-0,--null", s.nulSeparated,
                        "The --files-from list is separated by NUL bytes instead of newlines");
  scanCommand
      ->add_option("--max-depth", s.walk.maxDepth,
                   "Descend at most N directory levels below each DIRECTORY (0: only "
                   "its own files; default: no bound)")
      ->check(CLI::Range(0, 100000))
      ->type_name("N");
  // The range starts at 1, so `-j 0` is refused. The default of one thread per core is had by
  // leaving the option out.
  scanCommand->add_option("-j,--jobs", s.jobs, "Threads scanning at once (default: cores)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  addJsonFlag(*scanCommand, s.format,
              "One JSON object per package (schema 2: request, verdict, analysis), then a "
              "summary");
  scanCommand->add_flag("--explain", s.explain,
                        "After each result, every matching record in verdict order with the "
                        "features that decided it, and why the reported record won");
  scanCommand->add_flag("-q,--quiet", s.quiet, "Print nothing but errors");
  scanCommand->add_flag("--no-progress", s.noProgress, "No progress line on standard error");
  scanCommand->add_flag("--detected-only", s.detectedOnly,
                        "Print only detections and errors (and the summary)");
  scanCommand->add_flag("--no-summary", s.noSummary, "No summary line at the end");
  scanCommand->add_flag("--fail-incomplete", s.failIncomplete,
                        "Exit with 2 when a package could not be fully analysed");
  // excludes() looks the two flags up by name at once and throws when one is not declared, so this
  // has to stay below --quiet and --no-summary.
  scanCommand
      ->add_flag_callback(
          "--sarif", [&s] { s.format = OutputFormat::kSarif; },
          "One SARIF 2.1.0 log after the scan: a result per detection, the packages not scanned "
          "or not fully analysed as notifications")
      ->excludes("--quiet")
      ->excludes("--no-summary");
  // This field is shared with `rules test` and `features`. It belongs to the settings of the
  // reader and not to the ScanCommandOptions of one command.
  scanCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                        "Read packages by the original reading rules (classes.dex only, DEX 035 "
                        "only, v1 signatures only), for databases tuned to them; environment: "
                        "AMSCAN_STRICT_FORMATS=1");
  addLimitOptions(*scanCommand, settings.apk);
  CLI::Option* trusted =
      scanCommand
          ->add_option("--trusted", scanTrusted,
                       "Trusted publisher keys (PEM or 64 hex digits): refuse the database unless "
                       "its FILE.sig is a valid signature by one of them")
          ->type_name("FILE");
  // Because it needs --trusted, which is excluded with --server below, this flag cannot be used
  // with --server either and is not listed there.
  scanCommand
      ->add_flag("--allow-unsigned", allowUnsigned,
                 "With --trusted, take a database that has no FILE.sig at all")
      ->needs(trusted);
  // The options that cannot be combined with --server. get_option() throws for a name not yet
  // declared, so --explain has to be added above this list. A new option that works only on a scan
  // in this process belongs here too.
  const std::vector<CLI::Option*> local = {
      trusted,
      scanCommand->add_option("--package", s.packageName,
                              "Use this package name instead of the manifest's (one package only)"),
      scanCommand->add_option("--version-code", s.versionCode,
                              "Use this version code instead of the manifest's (one package only)"),
      scanCommand->add_option(
          "--cert-md5", s.certMd5,
          "Use this certificate digest instead of computing it (one package only)"),
      scanCommand->get_option("--explain")};
  for (CLI::Option* option : local) server->excludes(option);
}

// The subcommands write to the same dbPath, rulesPath and strictRules. No value can leak from one
// to another, as a run takes one of them.
void CommandLine::addDb() {
  CLI::App* db = app_.add_subcommand("db", "Inspect and change database files");
  // `amscan db` alone is an error of the parse.
  db->require_subcommand(1);
  info = db->add_subcommand(
      "info",
      "Magic, format version, data version, number of records, and whether the body "
      "deciphers and decodes with the configured pass phrase");
  info->add_option("FILE", dbPath, "The database")->required();
  dump = db->add_subcommand(
      "dump", "Every record with its fields and its features in the server's text form");
  dump->add_option("FILE", dbPath, "The database")->required();
  addJsonFlag(*dump, dumpFormat, "Print the rule file that recreates the database");
  create = db->add_subcommand(
      "create", "Create a new database from a rule file (docs/rules.md, samples/demo-rules.json)");
  // required() checks that the word is given and nothing about the file: the parser does not look
  // whether it exists.
  create->add_option("FILE", dbPath, "The database to create; must not exist")->required();
  create->add_option("RULES", rulesPath, "The rule file (JSON)")->required();
  create->add_flag("--strict", strictRules,
                   "Refuse a rule file with rules that cannot match as written (warned of "
                   "otherwise)");
  update = db->add_subcommand(
      "update",
      "Apply a rule file to a database: a record with \"action\": \"add\" (the default) is "
      "added, or replaces the record with its id; \"action\": \"delete\" removes the record "
      "with its id");
  update->add_option("FILE", dbPath, "The database to update; must exist")->required();
  update->add_option("RULES", rulesPath, "The rule file (JSON)")->required();
  update->add_flag("--strict", strictRules,
                   "Refuse a rule file with rules that cannot match as written (warned of "
                   "otherwise)");
  // The options that create and update have in common are declared once for both, bound to the
  // same fields, so the two commands cannot drift apart.
  for (CLI::App* command : {create, update}) {
    command
        ->add_option("--lock-wait", lockWaitSeconds,
                     "Seconds to wait for another update of the database to end (default 30)")
        ->check(CLI::Range(0.0, 86400.0))
        ->type_name("SECONDS");
    // These limits start from localRuleFileLimits(), and an option left out keeps that value. The
    // defaults in the help are written out as text, since capture_default_str() is not used, and
    // must be changed together with that function.
    command->add_option("--max-records", ruleLimits.maxRecords,
                        "Refuse a rule file of more records (default: no limit)");
    command->add_option("--max-text-total", ruleLimits.maxTotalBytes,
                        "Refuse a rule file whose texts pass N bytes together (default: no limit)");
    command->add_option("--max-features", ruleLimits.maxFeaturesPerRecord,
                        "Refuse a record of more features (default 10000)");
    command->add_option("--max-text-bytes", ruleLimits.maxTextBytes,
                        "Refuse a feature text of more bytes (default 4194304)");
    command->add_option("--max-pieces", ruleLimits.maxPiecesPerText,
                        "Refuse a feature text of more '|'-separated pieces (default 100000)");
  }
  addPublisher(*db);
}

// Meant to be called after the parse, as it copies the values the fields hold at that moment.
UpdateOptions CommandLine::updateOptions() const {
  UpdateOptions options;
  // Fractions of a second are kept down to the millisecond and the rest is cut off: 0.25 gives
  // 250, 0.0005 gives 0. The upper end of the option's range, 86400, gives 86400000.
  options.lockWait = std::chrono::milliseconds(static_cast<int64_t>(lockWaitSeconds * 1000));
  options.limits = ruleLimits;
  return options;
}

// Adds to two levels: sign and verify go under `db`, while key and packets become commands of the
// tool itself, each with its own subcommands.
void CommandLine::addPublisher(CLI::App& db) {
  sign = db.add_subcommand(
      "sign",
      "Write FILE.sig, the signature of the exact bytes of the database FILE and its data "
      "version with the private key K");
  sign->add_option("FILE", dbPath, "The database; must load with the pass phrase")->required();
  sign->add_option("--key", keyPath, "The private key (PEM)")->required()->type_name("K");
  verify = db.add_subcommand(
      "verify",
      "Check FILE.sig against the database FILE and the trusted public keys, and name "
      "the key that signed it");
  verify->add_option("FILE", dbPath, "The database")->required();
  // Kept apart from scanTrusted, the field of the option with the same name on scan: here the keys
  // are required, there they are a choice.
  verify->add_option("--trusted", trustedPaths, "Trusted public keys (PEM or 64 hex digits)")
      ->required()
      ->type_name("P");

  CLI::App* key = app_.add_subcommand("key", "Publisher keys (Ed25519)");
  key->require_subcommand(1);
  generate = key->add_subcommand(
      "generate", "A new key pair: the private key (mode 0600) and the public key, as PEM files");
  generate->add_option("--private", privatePath, "The private key file; must not exist")
      ->required()
      ->type_name("K");
  generate->add_option("--public", publicPath, "The public key file; must not exist")
      ->required()
      ->type_name("P");

  CLI::App* packets = app_.add_subcommand("packets", "The packets an update server sends");
  packets->require_subcommand(1);
  write = packets->add_subcommand(
      "write",
      "Write the \"vsi\" and \"vil\" packets of the rule file RULES; with --sign, the "
      "\"vsi\" carries the signature of the exact \"vil\" bytes and the data version");
  write->add_option("RULES", rulesPath, "The rule file (JSON)")->required();
  write->add_option("--server-info", serverInfoPath, "Where the \"vsi\" packet goes")
      ->required()
      ->type_name("OUT.vsi");
  write->add_option("--list", listPath, "Where the \"vil\" packet goes")
      ->required()
      ->type_name("OUT.vil");
  // signKeyPath stays empty without this option. It is separate from keyPath, which `db sign`
  // requires.
  write->add_option("--sign", signKeyPath, "Sign with this private key (PEM)")->type_name("K");
}

void CommandLine::addRules() {
  CLI::App* rules = app_.add_subcommand("rules", "Work on rule files without a database");
  rules->require_subcommand(1);
  rulesTestCommand = rules->add_subcommand(
      "test",
      "Scan packages against a rule file as `db create` would store it, explaining every match "
      "(as scan --explain), then name each record that matched no package and in how many "
      "packages each of its features held");
  rulesTestCommand->footer(kExitStatusText);
  // `rules test` has ScanCommandOptions of its own, so the two values set below do not touch those
  // of scan. No option of this command turns them off again.
  ScanCommandOptions& r = rulesTest;
  r.explain = true;
  r.noProgress = true;
  // CLI11 fills positionals in the order they are declared, so RULES must come before PACKAGE: in
  // `rules test r.json a.apk b.apk` the first word is the rule file and the other two are
  // packages.
  rulesTestCommand->add_option("RULES", r.rulesFile, "The rule file (JSON)")->required();
  rulesTestCommand->add_option("PACKAGE", r.paths, "Package files, bundles, directories");
  rulesTestCommand
      ->add_option("--max-depth", r.walk.maxDepth,
                   "Descend at most N directory levels below each DIRECTORY")
      ->check(CLI::Range(0, 100000))
      ->type_name("N");
  addJsonFlag(*rulesTestCommand, r.format, "JSON objects (schema 2) instead of text");
  rulesTestCommand
      ->add_option("--files-from", r.filesFrom,
                   "Test the paths listed in FILE too, one per line (- for stdin)")
      ->type_name("FILE");
  rulesTestCommand->add_flag("-0,--null", r.nulSeparated,
                             "The --files-from list is separated by NUL bytes");
  rulesTestCommand->add_option("-j,--jobs", r.jobs, "Threads scanning at once (default: cores)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  rulesTestCommand->add_flag("--detected-only", r.detectedOnly,
                             "Print only detections and errors (and the summary)");
  rulesTestCommand->add_flag("-q,--quiet", r.quiet,
                             "Print no package and no summary: only errors and the records that "
                             "matched no package");
  rulesTestCommand->add_flag("--no-summary", r.noSummary, "No summary line of the scan");
  // Stored in the options of this test, not in the strictRules field that `db create` and `db
  // update` share.
  rulesTestCommand->add_flag("--strict", r.strictRules,
                             "Stop with status 2 when a rule cannot match as written");
  rulesTestCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                             "Read packages by the original reading rules, as scan does");
  addImport(*rules);
  addCoverage(*rules);
}

void CommandLine::addFeatures() {
  featuresCommand = app_.add_subcommand(
      "features", "List what rules can be written on in each package, in the rule file's texts");
  featuresCommand->footer(kExitStatusText);
  FeaturesOptions& f = features;
  featuresCommand->add_option("PACKAGE", f.paths, "Package files")->required();
  // addJsonFlag() does not fit here, because the format is a FeaturesFormat and not an
  // OutputFormat. This callback and the next write to the same field.
  featuresCommand->add_flag_callback(
      "--json", [&f] { f.format = FeaturesFormat::kJson; }, "One JSON object per package");
  featuresCommand->add_flag_callback(
      "--as-rules", [&f] { f.format = FeaturesFormat::kRules; },
      "A rule file with one record per package, its features all holding on it");
  featuresCommand->add_flag("--strings", f.strings, "List the constant strings of each image");
  // From 1 byte up to 1048576 (1 << 20); the help shows the default the field holds at this point.
  featuresCommand->add_option("--max-string-bytes", f.maxStringBytes, "Cut longer strings")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 20))
      ->type_name("N");
  featuresCommand->add_option("--first-id", f.firstId, "--as-rules: the first record's id")
      ->capture_default_str()
      ->type_name("ID");
  featuresCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                            "Read packages by the original reading rules, as scan does");
}

// Follows the words of `argv` down the command tree without parsing them. For `amscan db inf x`,
// "db" is found and becomes `current`, then "inf" is not among its subcommands, and the line names
// "db inf" and lists the commands of db.
std::string unknownCommand(const CLI::App& app, int argc, char** argv) {
  if (argc <= 1)
    return "a command is required (commands: " + commandList(app) + "; see amscan --help)";
  const CLI::App* current = &app;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (!word.empty() && word[0] == '-') {
      // The value of an option must not be taken for a command: in `amscan --passphrase-file F
      // scan` the word F is skipped. The root is asked as well, since global options may also
      // follow a command.
      if (takesValue(*current, word) || takesValue(app, word)) ++i;
      continue;
    }
    // A command without subcommands ends the walk, as the words after it are file names and the
    // like, which may have any spelling.
    if (current->get_subcommands({}).empty()) break;  // the command's own operands
    const CLI::App* next = findSubcommand(*current, word);
    if (next == nullptr) {
      // `path` ends with a space after each command, which joins it to `word` here and is cut off
      // where the parent is named: "db " becomes "db".
      return "unknown command \"" + path + word + "\" (commands" +
             (path.empty() ? "" : " of " + path.substr(0, path.size() - 1)) + ": " +
             commandList(*current) + "; see amscan --help)";
    }
    // The words after help are a topic and not commands to run; printHelp() checks them itself.
    if (next->get_name() == "help") break;
    path += word + " ";
    current = next;
  }
  // Also reached when a group is named without its subcommand, as in `amscan db`, or when there
  // are options alone. Those cases are left to the parser.
  return "";
}

int printHelp(CLI::App& app, const std::vector<std::string>& topic, std::ostream& out,
              std::ostream& err) {
  // With an empty topic the loop does not run, and the help printed is that of the tool itself.
  const CLI::App* current = &app;
  std::string name;
  for (const std::string& word : topic) {
    const CLI::App* next = findSubcommand(*current, word);
    if (next == nullptr) {
      // `name` holds the words already found, so `help db inf` reports "db inf". Nothing has been
      // written to `out` by then.
      err << "amscan: help: unknown command \"" << name << word
          << "\" (commands: " << commandList(*current) << ")\n";
      return kExitError;
    }
    name += word + " ";
    current = next;
  }
  out << current->help();
  return kExitClean;
}

}  // namespace kiln
