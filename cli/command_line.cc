#include "cli/command_line.h"

#include "apk/apk_options.h"
#include "base/edit_distance.h"
#include "cli/exit_status.h"
#include "database/amf_database.h"
#include "engine/scan_settings.h"

#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

namespace kiln {
namespace {

// Global options that take a value in the next word.
bool takesValue(const CLI::App& app, const std::string& word) {
  if (word.rfind("--", 0) != 0 || word.find('=') != std::string::npos) return false;
  const CLI::Option* option = app.get_option_no_throw(word);
  return option != nullptr && option->get_type_size() != 0;
}

std::string commandList(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

const CLI::App* findSubcommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

// The names of the subcommands of `app`, for a suggestion.
std::vector<std::string> subcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

// `did you mean "scan"?` (with `quote` around the name) when one of `names` is near `word`, else
// empty.
std::string didYouMean(std::string_view word, const std::vector<std::string>& names,
                       std::string_view quote) {
  const std::vector<std::string_view> views(names.begin(), names.end());
  const std::string_view nearest = nearestWord(word, views);
  if (nearest.empty()) return "";
  return std::string("did you mean ") + std::string(quote) + std::string(nearest) +
         std::string(quote) + "?";
}

// The commands a parse went through: the tool, then each subcommand parsed below it.
std::vector<const CLI::App*> parsedCommands(const CLI::App& app) {
  std::vector<const CLI::App*> chain{&app};
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (const CLI::App* sub : chain.back()->get_subcommands({})) {
      if (sub->parsed()) {
        chain.push_back(sub);
        deeper = true;
        break;
      }
    }
  }
  return chain;
}

// Every long option name of `commands` as it is written ("--max-depth"). The one-letter names
// are left out: any mistyped letter is one edit from each of them.
std::vector<std::string> optionNames(const std::vector<const CLI::App*>& commands) {
  std::vector<std::string> names;
  for (const CLI::App* command : commands) {
    for (const CLI::Option* option : command->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// The option an argument names: "--max-depth=3" names --max-depth.
std::string optionWord(const std::string& argument) {
  return argument.substr(0, argument.find('='));
}

// --json, which chooses the JSON format for `command`'s output in place of the text.
void addJsonFlag(CLI::App& command, OutputFormat& format, const std::string& help) {
  command.add_flag_callback(
      "--json", [&format] { format = OutputFormat::kJson; }, help);
}

// One option per reading limit of ApkOptions, bound to its field of `apk`; the help shows the
// value `apk` holds now, the default.
void addLimitOptions(CLI::App& command, ApkOptions& apk) {
  for (const ApkLimit& limit : apkLimits()) {
    const std::string help = std::string(limit.meaning) + "; environment: " + limitVariable(limit);
    // The flag takes what the variable takes: decimal digits that fit (CLI11 alone would read
    // an empty value as 0).
    const auto decimal = [&limit](const std::string& text) -> std::string {
      ApkOptions scratch;
      return setApkLimit(scratch, limit, text) ? "" : "not a number of the limit's range";
    };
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

// --target-sdk: the Android release the signer is chosen for, bound to apk.targetSdk.
void addTargetSdkOption(CLI::App& command, ApkOptions& apk) {
  const auto release = [](const std::string& text) -> std::string {
    ApkOptions scratch;
    return setTargetSdk(scratch, text) ? "" : "not an Android API level";
  };
  command
      .add_option("--" + std::string(kTargetSdkName), apk.targetSdk,
                  std::string("The Android release (API level) whose device the signer is chosen "
                              "for; environment: ") +
                      kTargetSdkVariable)
      ->capture_default_str()
      ->check(release, "", "")
      ->type_name("N");
}

}  // namespace

std::string versionText() {
  // The build gives the version of the public library made of the same sources.
  return std::string("amscan ") + kAmscanVersion + " (libamscan " + AMSCAN_LIBRARY_VERSION + ")\n" +
         "inflater: libdeflate " + LIBDEFLATE_VERSION_STRING +
         " for entries of a known size, zlib " + zlibVersion() + " for the rest\n" +
         "DEX versions read: 035, 037, 038, 039, 040 (035 only with --strict-formats)\n"
         "database format: AMF version " +
         std::to_string(kAmfFormatVersion) + "\nrule files and JSON output: schema 2";
}

CommandLine::CommandLine()
    : app_(
          "amscan: scans Android packages (APK files) against an enciphered malware-feature "
          "database, and manages databases.",
          "amscan") {
  app_.require_subcommand(1);
  // Global options may follow the command too (`amscan scan --passphrase-file F ...`).
  app_.fallthrough();
  app_.set_version_flag("-V,--version", versionText(),
                        "Print the version of the tool and of the library, the inflater, the DEX "
                        "versions read and the database format");
  app_.add_option("--passphrase-file", passphraseFile,
                  "Read the database pass phrase from FILE (one trailing newline stripped) "
                  "instead of AMSCAN_PASSPHRASE or the built-in default; it is never printed")
      ->type_name("FILE");
  addScan();
  addDb();
  addRules();
  addFeatures();
  addServe();
  helpCommand = app_.add_subcommand("help", "The help of the tool, or of COMMAND");
  helpCommand->add_option("COMMAND", helpTopic, "A command, such as scan or db update");
  setExitStatusFooters();
}

// Each command's help ends with the exit statuses it can give, and only those.
void CommandLine::setExitStatusFooters() {
  const std::string done = "Exit status: 0 done; 2 ";
  const std::string scanned =
      "; 130 or 143 stopped by SIGINT or SIGTERM (the summary says what was scanned).";
  const auto command = [this](const char* group, const char* name) {
    CLI::App* parent = app_.get_subcommand(group);
    return name == nullptr ? parent : parent->get_subcommand(name);
  };
  const std::vector<std::pair<CLI::App*, std::string>> footers = {
      {&app_, std::string(kExitStatusText) +
                  "\nSee `amscan help COMMAND`, the manual amscan(1) and docs/rules.md."},
      {scanCommand,
       "Exit status: 0 nothing detected; 1 at least one package detected; 2 a package, the "
       "database or an argument could not be used, or a package was not scanned within "
       "--max-scan-time (with --fail-incomplete also: a package was not fully analysed; 2 wins "
       "over 1)" +
           scanned},
      {rulesTestCommand,
       "Exit status: 0 no package matched a record; 1 at least one did; 2 the rule file, a "
       "package or an argument could not be used, or a package was not scanned within "
       "--max-scan-time (with --strict also: a rule cannot match as written; 2 wins over 1)" +
           scanned},
      {command("rules", nullptr),
       "Exit status: that of the command (see amscan help rules test, amscan help rules import)."},
      {importCommand, done + "nothing written: the feed, an indicator or an argument could not "
                             "be used."},
      {featuresCommand,
       "Exit status: 0 every package was read; 2 a package or an argument could "
       "not be used (the other packages are still listed)."},
      {command("db", nullptr),
       "Exit status: 0 the command succeeded; 2 it did not (see amscan help db COMMAND)."},
      {info,
       "Exit status: 0 the database deciphers and decodes with the pass phrase; 2 it does "
       "not, or it cannot be read."},
      {dump, done + "the database cannot be read, deciphered or decoded, or the output cannot be "
                    "written."},
      {create, done + "nothing written: the database exists or cannot be written, the rule file "
                      "cannot be used (with --strict also: a rule cannot match as written), or "
                      "the lock was not had within --lock-wait."},
      {update, done + "nothing changed: the database or the rule file cannot be used (with "
                      "--strict also: a rule cannot match as written), or the lock was not had "
                      "within --lock-wait."},
      {sign, done + "nothing written: the database or the key cannot be used."},
      {verify,
       "Exit status: 0 FILE.sig verifies over FILE with a trusted key; 2 it does not, or "
       "a file cannot be read."},
      {command("key", nullptr), done + "nothing written: a file exists or cannot be written."},
      {generate, done + "nothing written: a file exists or cannot be written."},
      {command("packets", nullptr),
       done + "the rule file or the key cannot be used, or a packet cannot be written."},
      {write, done + "the rule file or the key cannot be used, or a packet cannot be written."},
      {serveCommand,
       "Exit status: 0 stopped by SIGTERM or SIGINT once the scans in hand were "
       "answered; 2 the service could not start (the database, a socket or an "
       "argument could not be used)."},
      {helpCommand, "Exit status: 0 the help was printed; 2 no such command."},
  };
  for (const auto& [app, text] : footers) app->footer(text);
}

void CommandLine::addScan() {
  scanCommand = app_.add_subcommand(
      "scan",
      "Scan packages: each FILE named, the standard input for \"-\", each split bundle (.apks, "
      ".xapk, .apkm: every inner package, shown as bundle!inner.apk; the bundle takes the worst "
      "result), and under each DIRECTORY every .apk (any case), bundle, or zip holding "
      "AndroidManifest.xml. Symbolic links inside a directory are not followed. Results come in "
      "path order, one line (or JSON object) per package, then a summary");
  ScanCommandOptions& s = scan;
  CLI::Option* db = scanCommand->add_option("--db", s.databasePath, "The database to scan against")
                        ->type_name("FILE");
  CLI::Option* server =
      scanCommand
          ->add_option("--server", s.serverSocket,
                       "Scan through the `amscan serve` on this Unix socket instead of --db: "
                       "each package passed by descriptor, --jobs of them at once")
          ->excludes(db)
          ->type_name("SOCKET");
  scanCommand->add_option("PATH", s.paths, "Package files, bundles, directories; - for stdin");
  scanCommand
      ->add_option("--files-from", s.filesFrom,
                   "Scan the paths listed in FILE too, one per line (- for stdin)")
      ->type_name("FILE");
  scanCommand->add_flag("-0,--null", s.nulSeparated,
                        "The --files-from list is separated by NUL bytes instead of newlines");
  addWalkOptions(*scanCommand, s);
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
  scanCommand
      ->add_flag_callback(
          "--sarif", [&s] { s.format = OutputFormat::kSarif; },
          "One SARIF 2.1.0 log after the scan: a result per detection, the packages not scanned "
          "or not fully analysed as notifications")
      ->excludes("--quiet")
      ->excludes("--no-summary");
  scanCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                        "Read packages by the original reading rules (classes.dex only, DEX 035 "
                        "only, v1 signatures only), for databases tuned to them; environment: "
                        "AMSCAN_STRICT_FORMATS=1");
  addLimitOptions(*scanCommand, settings.apk);
  addTargetSdkOption(*scanCommand, settings.apk);
  CLI::Option* trusted =
      scanCommand
          ->add_option("--trusted", scanTrusted,
                       "Trusted publisher keys (PEM or 64 hex digits): refuse the database unless "
                       "its FILE.sig is a valid signature by one of them")
          ->type_name("FILE");
  scanCommand
      ->add_flag("--allow-unsigned", allowUnsigned,
                 "With --trusted, take a database that has no FILE.sig at all")
      ->needs(trusted);
  CLI::Option* cacheDir =
      scanCommand
          ->add_option("--index-cache", indexCache,
                       "Keep the database's index cache in DIRECTORY (default: "
                       "$XDG_CACHE_HOME/amscan, else ~/.cache/amscan), so that the next scan "
                       "maps it instead of deciphering and indexing the database. It holds the "
                       "deciphered database: made 0700, its files 0600")
          ->type_name("DIRECTORY");
  scanCommand->add_flag("--no-index-cache", noIndexCache, "Neither read nor write an index cache")
      ->excludes(cacheDir);
  const std::vector<CLI::Option*> local = {
      trusted,
      scanCommand->add_option("--package", s.packageName,
                              "Use this package name instead of the manifest's (one package only)"),
      scanCommand->add_option("--version-code", s.versionCode,
                              "Use this version code instead of the manifest's (one package only)"),
      scanCommand->add_option(
          "--cert-md5", s.certMd5,
          "Use this certificate digest instead of computing it (one package only)"),
      scanCommand->get_option("--explain"),
      scanCommand->get_option("--max-scan-time")};
  for (CLI::Option* option : local) server->excludes(option);
}

// The options of the walk and of each package's scan, which scan and rules test share.
void CommandLine::addWalkOptions(CLI::App& command, ScanCommandOptions& options) {
  command
      .add_option("--max-depth", options.walk.maxDepth,
                  "Descend at most N directory levels below each DIRECTORY (0: only its own "
                  "files; default: no bound)")
      ->check(CLI::Range(0, 100000))
      ->type_name("N");
  command
      .add_option("--include", options.walk.include,
                  "In a directory walk, take only files that match GLOB (repeatable): a GLOB "
                  "without '/' is matched against the file's name, one with '/' against its "
                  "path below the DIRECTORY named (fnmatch, letter case counts). Files named "
                  "or listed are scanned whatever the patterns")
      ->allow_extra_args(false)
      ->type_name("GLOB");
  command
      .add_option("--exclude", options.walk.exclude,
                  "In a directory walk, leave out files, and directories with all they hold, "
                  "that match GLOB (repeatable; matched as --include, and wins over it)")
      ->allow_extra_args(false)
      ->type_name("GLOB");
  command
      .add_option("--max-scan-time", options.maxScanSeconds,
                  "Give up a package (a bundle with all its inner packages) not scanned within "
                  "SECONDS: it is an error, never clean (0: no limit, the default)")
      ->check(CLI::Range(0.0, 1e6))
      ->type_name("SECONDS");
}

void CommandLine::addDb() {
  CLI::App* db = app_.add_subcommand("db", "Inspect and change database files");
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
  for (CLI::App* command : {create, update}) {
    command
        ->add_option("--lock-wait", lockWaitSeconds,
                     "Seconds to wait for another update of the database to end (default 30)")
        ->check(CLI::Range(0.0, 86400.0))
        ->type_name("SECONDS");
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

UpdateOptions CommandLine::updateOptions() const {
  UpdateOptions options;
  options.lockWait = std::chrono::milliseconds(static_cast<int64_t>(lockWaitSeconds * 1000));
  options.limits = ruleLimits;
  return options;
}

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
  ScanCommandOptions& r = rulesTest;
  r.explain = true;
  r.noProgress = true;
  rulesTestCommand->add_option("RULES", r.rulesFile, "The rule file (JSON)")->required();
  rulesTestCommand->add_option("PACKAGE", r.paths, "Package files, bundles, directories");
  addWalkOptions(*rulesTestCommand, r);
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
  rulesTestCommand->add_flag("--strict", r.strictRules,
                             "Stop with status 2 when a rule cannot match as written");
  rulesTestCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                             "Read packages by the original reading rules, as scan does");
  addTargetSdkOption(*rulesTestCommand, settings.apk);
  addImport(*rules);
  addCoverage(*rules);
}

void CommandLine::addFeatures() {
  featuresCommand = app_.add_subcommand(
      "features", "List what rules can be written on in each package, in the rule file's texts");
  FeaturesOptions& f = features;
  featuresCommand->add_option("PACKAGE", f.paths, "Package files")->required();
  featuresCommand->add_flag_callback(
      "--json", [&f] { f.format = FeaturesFormat::kJson; }, "One JSON object per package");
  featuresCommand->add_flag_callback(
      "--as-rules", [&f] { f.format = FeaturesFormat::kRules; },
      "A rule file with one record per package, its features all holding on it");
  featuresCommand->add_flag("--strings", f.strings, "List the constant strings of each image");
  featuresCommand->add_option("--max-string-bytes", f.maxStringBytes, "Cut longer strings")
      ->capture_default_str()
      ->check(CLI::Range(1, 1 << 20))
      ->type_name("N");
  featuresCommand->add_option("--first-id", f.firstId, "--as-rules: the first record's id")
      ->capture_default_str()
      ->type_name("ID");
  featuresCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                            "Read packages by the original reading rules, as scan does");
  addTargetSdkOption(*featuresCommand, settings.apk);
}

std::string unknownCommand(const CLI::App& app, int argc, char** argv) {
  if (argc <= 1)
    return "a command is required (commands: " + commandList(app) + "; see amscan --help)";
  const CLI::App* current = &app;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (!word.empty() && word[0] == '-') {
      // Before any command only the tool's own options may stand.
      if (current == &app && word != "-" && app.get_option_no_throw(optionWord(word)) == nullptr) {
        std::string hint = didYouMean(optionWord(word), optionNames({&app}), "");
        if (!hint.empty()) hint = "; " + hint;
        return "unknown option \"" + optionWord(word) + "\"" + hint + " (see amscan --help)";
      }
      if (takesValue(*current, word) || takesValue(app, word)) ++i;
      continue;
    }
    if (current->get_subcommands({}).empty()) break;  // the command's own operands
    const CLI::App* next = findSubcommand(*current, word);
    if (next == nullptr) {
      std::string hint = didYouMean(word, subcommandNames(*current), "\"");
      if (!hint.empty()) hint = "; " + hint;
      return "unknown command \"" + path + word + "\"" + hint + " (commands" +
             (path.empty() ? "" : " of " + path.substr(0, path.size() - 1)) + ": " +
             commandList(*current) + "; see amscan --help)";
    }
    if (next->get_name() == "help") break;
    path += word + " ";
    current = next;
  }
  return "";
}

std::string describeParseError(const CLI::App& app, const CLI::ParseError& error) {
  std::string line = error.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) return line;
  const std::vector<std::string> known = optionNames(parsedCommands(app));
  for (const std::string& extra : app.remaining(true)) {
    if (extra.size() < 2 || extra[0] != '-') continue;
    const std::string hint = didYouMean(optionWord(extra), known, "");
    if (!hint.empty()) return line + "; " + hint;
  }
  return line;
}

int printHelp(CLI::App& app, const std::vector<std::string>& topic, std::ostream& out,
              std::ostream& err) {
  const CLI::App* current = &app;
  std::string name;
  // CLI11 puts the command's own name after this in its usage line.
  std::string usage = app.get_name();
  for (const std::string& word : topic) {
    const CLI::App* next = findSubcommand(*current, word);
    if (next == nullptr) {
      const std::string hint = didYouMean(word, subcommandNames(*current), "\"");
      err << "amscan: help: unknown command \"" << name << word << "\""
          << (hint.empty() ? "" : "; " + hint) << " (commands: " << commandList(*current) << ")\n";
      return kExitError;
    }
    if (current != &app) usage += " " + current->get_name();
    name += word + " ";
    current = next;
  }
  // The tool's own help is made by its formatter: App::help would show the help of the command
  // parsed, which is `help` itself.
  out << (current == &app ? app.get_formatter()->make_help(&app, usage, CLI::AppFormatMode::Normal)
                          : current->help(usage));
  return kExitClean;
}

}  // namespace kiln
