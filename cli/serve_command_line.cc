// The options of `amscan serve`, kept beside the service rather than in command_line.cc.
#include "cli/command_line.h"

namespace kiln {

// Registers the `serve` subcommand and binds each of its options to a member, so the values appear
// only when the command line is parsed, after this method has returned. Most go into `serve`;
// strict reading and the index cache choices go to members beside it. Defaults shown in the help
// are read from the fields here, at registration. Ranges and dependencies between options are
// checked by the parser, while addresses, paths and key files pass through as plain text.
void CommandLine::addServe() {
  serveCommand = app_.add_subcommand(
      "serve",
      "Serve scans over a socket, with the database loaded once: the daemon protocol clamdscan "
      "and its client libraries speak (PING, VERSION, STATS, RELOAD, SHUTDOWN, IDSESSION, "
      "INSTREAM, FILDES) and JSCAN for a JSON result. SIGHUP reloads; SIGTERM drains and exits");
  ServeOptions& s = serve;
  serveCommand->add_option("--db", s.databasePath, "The database to scan against")
      ->required()
      ->type_name("FILE");
  // The default path can also be typed by hand, so the value alone can't tell whether the option
  // was given. The callback records that, and a given path is then listened on even when sockets
  // are inherited. It runs during parsing, so it refers to the member behind `s`, which must still
  // be in place then.
  serveCommand
      ->add_option("--socket", s.socketPath,
                   std::string("The Unix socket to listen on, mode 0660 (default ") +
                       kDefaultServeSocket + ", unless systemd passes sockets)")
      ->type_name("PATH")
      ->each([&s](const std::string&) { s.socketGiven = true; });
  serveCommand
      ->add_option("--tcp", s.tcpAddress,
                   "Listen on this loopback address too, such as 127.0.0.1:3310 (the protocol "
                   "carries no authentication)")
      ->type_name("ADDRESS");
  // Zero passes only for --threads, where it means the number of processors: `--threads 0` parses,
  // `--max-queue 0` is an error. The name is compared as a std::string because two `const char*`
  // would compare by address.
  const auto count = [&](const char* name, unsigned& field, const char* help, unsigned most) {
    serveCommand->add_option(name, field, help)
        ->capture_default_str()
        ->check(CLI::Range(name == std::string("--threads") ? 0u : 1u, most))
        ->type_name("N");
  };
  count("--threads", s.threads, "Scanning threads (0: the processors)", 1024);
  count("--max-connections", s.maxConnections, "Connections served at once; more are refused",
        100000);
  count("--max-queue", s.maxQueue, "Scans waiting for a thread; more are refused at once", 1000000);
  count("--idle-timeout", s.idleSeconds, "Seconds a connection may wait before a command", 86400);
  count("--read-timeout", s.readSeconds,
        "Seconds a read inside a command, or the write of a reply, may wait", 86400);
  // Registered apart from `count`, which would reject the 0 that turns watching off.
  serveCommand
      ->add_option("--watch-seconds", s.watchSeconds,
                   "Look at the database file this often and reload it when it was replaced "
                   "(0: only on RELOAD and SIGHUP)")
      ->capture_default_str()
      ->check(CLI::Range(0u, 86400u))
      ->type_name("S");
  // Both bounds are uint64_t to match the field, and 1 << 40 (1 TiB) would not fit a 32-bit int.
  serveCommand
      ->add_option("--max-stream-bytes", s.maxStreamBytes,
                   "Most bytes of one INSTREAM; more: \"INSTREAM size limit exceeded\"")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
      ->type_name("N");
  serveCommand
      ->add_option("--metrics", s.metricsAddress,
                   "Serve Prometheus metrics over HTTP on this loopback address, such as "
                   "127.0.0.1:9090 (GET /metrics)")
      ->type_name("ADDRESS");
  serveCommand
      ->add_option("--scan-root", s.scanRoots,
                   "Take SCAN, CONTSCAN and MULTISCAN PATH for paths under DIRECTORY (repeatable; "
                   "symbolic links are not followed); without it they are refused")
      ->type_name("DIRECTORY");
  // The option is kept so that --allow-unsigned can require it: that flag alone is a parse error.
  CLI::Option* trusted =
      serveCommand
          ->add_option("--trusted", s.trustedKeyFiles,
                       "Trusted publisher keys (PEM or 64 hex digits): refuse the database, and "
                       "keep the one loaded at a reload, unless its FILE.sig is a valid "
                       "signature by one of them")
          ->type_name("FILE");
  serveCommand
      ->add_flag("--allow-unsigned", s.allowUnsigned,
                 "With --trusted, take a database that has no FILE.sig at all")
      ->needs(trusted);
  // Stored in the scan settings, not in `serve`, so ServeOptions::scanner has to be filled from
  // them after parsing.
  serveCommand->add_flag("--strict-formats", settings.apk.strictFormats,
                         "Read packages by the original reading rules, as scan does");
  CLI::Option* cacheDir =
      serveCommand
          ->add_option("--index-cache", serveIndexCache,
                       "Keep the database's index cache in DIRECTORY (default: index-cache beside "
                       "the Unix socket), so that a restart maps it instead of deciphering and "
                       "indexing the database. It holds the deciphered database: made 0700, its "
                       "files 0600")
          ->type_name("DIRECTORY");
  // Giving both cache options is a parse error, so neither has to take precedence.
  serveCommand
      ->add_flag("--no-index-cache", serveNoIndexCache, "Neither read nor write an index cache")
      ->excludes(cacheDir);
}

}  // namespace kiln
