// The options of `amscan rules coverage`, kept beside the report rather than in command_line.cc.
#include "cli/command_line.h"

namespace kiln {

// The options are bound straight to members of this CommandLine, so the object must stay at its
// address until CLI11 has finished parsing.
void CommandLine::addCoverage(CLI::App& rules) {
  coverageCommand = rules.add_subcommand(
      "coverage",
      "Scan a corpus (and a clean corpus) against a database and report per record its hits, "
      "the first packages it fired on, its hits on the clean corpus (false positives) and "
      "whether it never matched; per feature kind the rules the scans tested and the time those "
      "tests took");
  coverageCommand->footer(
      "Exit status: 0 no record matched a clean package; 1 a record did (a false positive); 2 the "
      "database, an argument, a package or the output could not be used (2 wins over 1).");
  // The lambdas below capture c by reference; it names a member, not a local, so they still work
  // when parsing runs after this function has returned.
  CoverageOptions& c = coverage;
  CLI::Option* db =
      coverageCommand->add_option("--db", c.databasePath, "The database")->type_name("FILE");
  // Giving both sources is refused by the parser. Giving neither passes here, as no option is
  // marked required.
  coverageCommand
      ->add_option("--rules", c.rulesFile,
                   "A rule file instead of --db, read as `db create` would store it")
      ->excludes(db)
      ->type_name("RULES");
  coverageCommand->add_option("CORPUS", c.scan.paths, "Package files, bundles, directories");
  // Takes every value up to the next option, so in "--clean good corpus" both paths count as
  // clean: CORPUS has to stand before --clean.
  coverageCommand
      ->add_option("--clean", c.clean,
                   "Packages known to be clean: every record that matches one is reported as a "
                   "false positive")
      ->type_name("CORPUS")
      ->expected(1, -1);
  coverageCommand
      ->add_option("--max-depth", c.scan.walk.maxDepth,
                   "Descend at most N directory levels below each DIRECTORY")
      ->check(CLI::Range(0, 100000))
      ->type_name("N");
  coverageCommand->add_option("-j,--jobs", c.scan.jobs, "Threads scanning at once (default: cores)")
      ->check(CLI::Range(1u, 1024u))
      ->type_name("N");
  coverageCommand->add_flag("--no-progress", c.scan.noProgress,
                            "No progress line on standard error");
  // The default shown in the help is captured at this call, so examples must already hold it.
  coverageCommand
      ->add_option("--examples", c.examples, "Packages named per record")
      ->capture_default_str()
      ->check(CLI::Range(0, 1000))
      ->type_name("N");
  CLI::Option* json = coverageCommand->add_flag_callback(
      "--json", [&c] { c.format = CoverageFormat::kJson; }, "One JSON object instead of text");
  // Both flags write the one format field, and without the exclusion one would silently overwrite
  // the other.
  coverageCommand
      ->add_flag_callback(
          "--html", [&c] { c.format = CoverageFormat::kHtml; },
          "One self-contained HTML page with bar charts of the hits per record and per kind")
      ->excludes(json);
  coverageCommand->add_option("-o,--output", c.outputPath, "Write the report here (default: stdout)")
      ->type_name("FILE");
  coverageCommand->add_flag("--strict", c.strictRules,
                            "With --rules: stop with status 2 when a rule cannot match as written");
  // Stored in settings, not in the coverage options: it changes how packages are read, not what is
  // reported.
  coverageCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                            "Read packages by the original reading rules, as scan does");
}

}  // namespace kiln
