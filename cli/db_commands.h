// The `amscan db` commands: info, dump, create and update of a database file. Each returns the
// tool's exit status (exit_status.h), writes its results to `out` and one line per problem to
// `err`. `passphrase` deciphers and enciphers the database; it is never printed. One command at a
// time per file; the functions keep no state.
#ifndef AMSCAN_CLI_DB_COMMANDS_H_
#define AMSCAN_CLI_DB_COMMANDS_H_

#include "cli/output_format.h"
#include "cli/rule_file.h"
#include "database/amf_database.h"
#include "database/malware_update.h"

#include <ostream>
#include <string>
#include <string_view>

namespace kiln {

// Magic, format version, data version, record count and whether the body deciphers and decodes.
// kExitClean when it does; kExitError when the file cannot be read or the body does not load.
int runDbInfo(const std::string& path, std::string_view passphrase, std::ostream& out,
              std::ostream& err);

// Every record of the database in `format` (text: its fields and its features in the server's text
// form; JSON: the rule file that recreates the database). kExitClean, or kExitError when it does
// not load.
int runDbDump(const std::string& path, std::string_view passphrase, OutputFormat format,
              std::ostream& out, std::ostream& err);

// Applies the rule file `rulesPath` to the database at `path`, as the update path would (the
// records added, replaced and deleted by id, kept sorted by id), reading the file as a stream into
// the new database (database_writer.h) under the bounds of update.limits. With `create` the
// database must not exist yet; without, it must exist and load with `passphrase` (an update never
// replaces a database it cannot read). Every error and warning of the file is listed on `err`
// (readCheckedRuleFile); an error, or with `strict` a warning, writes nothing. The database is
// loaded and saved under its lock (update.lockWait). Prints what was added, replaced and deleted;
// warns of deletes of absent ids, of ids given twice to db create and of a lower data version.
// kExitClean, or kExitError.
int runDbApply(const std::string& path, const std::string& rulesPath, bool create, bool strict,
               std::string_view passphrase, const UpdateOptions& update, std::ostream& out,
               std::ostream& err);

// One line saying why the database at `path` did not load, from the load's own result.
std::string describeLoadFailure(const std::string& path, const DbLoadResult& result);

}  // namespace kiln

#endif  // AMSCAN_CLI_DB_COMMANDS_H_
