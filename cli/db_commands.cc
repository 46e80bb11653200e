/*
 * Inspects, prints and rebuilds AMF database files for the command line. The two reading commands
 * take the records from loadDatabase and the version numbers from a separate readAmfHeader call on
 * the same path. The rebuild encodes the rule file into a DatabaseWriter before it takes the lock,
 * then feeds in the records already on disk, finishes the body and saves it. Rule records enter
 * the writer through add and remove and old ones through keep; finish settles the two and yields
 * the counts behind the summary and the warnings. A command that fails returns kExitError.
 */
#include "cli/db_commands.h"

#include "base/hex.h"
#include "cli/exit_status.h"
#include "cli/output_text.h"
#include "cli/rule_file.h"
#include "cli/rule_file_reader.h"
#include "cli/scan_output.h"
#include "database/amf_database.h"
#include "database/database_lock.h"
#include "database/database_writer.h"
#include "database/malware_update.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

// Closes the file on every way out of the function that holds it. unique_ptr does not call its
// deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Anything stat can reach counts, a directory included, and any stat failure reads as absence.
bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The first four bytes, or fewer when the file is shorter; false when it cannot be opened.
bool readMagic(const std::string& path, std::string& magic, std::string& problem) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // errno is read straight after fopen, before another library call can overwrite it.
    problem = std::strerror(errno);
    return false;
  }
  std::array<char, 4> bytes{};
  // fread's return value becomes the length of the string, so a 2-byte file gives a magic of
  // length 2 and an empty file an empty string. The explicit length also keeps zero bytes inside
  // the magic.
  magic.assign(bytes.data(), std::fread(bytes.data(), 1, bytes.size(), file.get()));
  return true;
}

bool loadOrSay(const std::string& path, std::string_view passphrase, AmfDatabase& db,
               std::ostream& err) {
  // loadDatabase is given no path of its own, so the path must be set in the database before the
  // call.
  db.path = path;
  const DbLoadResult result = loadDatabase(db, passphrase);
  if (!result.ok()) err << "amscan: " << describeLoadFailure(path, result) << "\n";
  return result.ok();
}

}  // namespace

std::string describeLoadFailure(const std::string& path, const DbLoadResult& result) {
  // Prefers the system's own text and falls back to the given words when the load recorded no
  // system error, as when a read simply ran out of bytes.
  const auto because = [&result](const char* otherwise) -> std::string {
    return result.systemError() != 0 ? std::strerror(result.systemError()) : otherwise;
  };
  struct stat status {};
  // A file of size zero is called empty whichever other error the load gave. kCannotOpen is left
  // out so that its system error text is not replaced. The size is taken now, not at the time of
  // the load.
  if (result.error() != DbLoadError::kCannotOpen && ::stat(path.c_str(), &status) == 0 &&
      status.st_size == 0) {
    return path + " is not a database: empty file";
  }
  switch (result.error()) {
    case DbLoadError::kNone:
      return path + " loads";
    case DbLoadError::kCannotOpen:
      return "cannot open " + path + ": " + because("cannot be opened");
    case DbLoadError::kReadFailed:
      return "cannot read " + path + ": " + because("it ended while being read");
    case DbLoadError::kNotRegularFile:
      return path + " is not a database: not a regular file";
    case DbLoadError::kNoMemory:
      return "cannot load " + path + ": not enough memory";
    case DbLoadError::kNotADatabase:
      return path + " is not a database (no \"amf\" header, and the body does not decode)";
    case DbLoadError::kNoBody:
      return path + " is not a database: it holds no body after the 28-byte header";
    case DbLoadError::kTooLarge:
      return path + " is not a database: its body is larger than a database body can be";
    case DbLoadError::kSignatureRefused:
      return path + " is refused by its signature file";
    case DbLoadError::kDoesNotDecipher:
    case DbLoadError::kBodyDoesNotDecode:
      // A wrong pass phrase mostly fails the length check of the cipher, and otherwise gives a
      // body that does not decode: the two read alike to a person.
      return path + " does not decipher: wrong pass phrase or damaged file";
  }
  // Reached only when the error value matches none of the cases, since each case returns.
  return path + " does not load";
}

int runDbInfo(const std::string& path, std::string_view passphrase, std::ostream& out,
              std::ostream& err) {
  std::string magic;
  std::string problem;
  if (!readMagic(path, magic, problem)) {
    err << "amscan: cannot open " << path << ": " << problem << "\n";
    return kExitError;
  }
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;
  // The file has already been opened once here, so the message speaks of its length: no magic
  // bytes at all means empty, otherwise too short.
  if (readAmfHeader(path, dataVersion, formatVersion) != kDbOk) {
    err << "amscan: " << path << " is not a database: "
        << (magic.empty() ? "empty file" : "shorter than the 28-byte header") << "\n";
    return kExitError;
  }
  // The length 4 keeps the final zero byte. Without it the constructor would stop at "amf", and
  // three characters could never equal the four bytes read.
  const bool magicOk = magic == std::string("amf\0", 4);
  AmfDatabase db;
  db.path = path;
  const DbLoadResult loaded = loadDatabase(db, passphrase);
  // Only a file that fails both tests is turned away here. With a good magic and a body that does
  // not load, the versions are still printed below before the failure is reported; with a wrong
  // magic and a body that loads, the command succeeds and notes the magic.
  if (!loaded.ok() && !magicOk) {
    err << "amscan: " << describeLoadFailure(path, loaded) << "\n";
    return kExitError;
  }
  out << "file: " << path << "\n";
  out << "magic: \"" << printableAscii(magic) << "\"" << (magicOk ? "" : " (not \"amf\\x00\")")
      << "\n";
  out << "format version: " << formatVersion << "\n";
  out << "data version: " << dataVersion << "\n";
  if (!loaded.ok()) {
    out << "records: unknown\n";
    out << "body: does not decipher and decode with the configured pass phrase\n";
    err << "amscan: " << describeLoadFailure(path, loaded) << "\n";
    return kExitError;
  }
  out << "records: " << db.records.size() << "\n";
  out << "body: deciphers and decodes with the configured pass phrase\n";
  return kExitClean;
}

int runDbDump(const std::string& path, std::string_view passphrase, OutputFormat format,
              std::ostream& out, std::ostream& err) {
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;
  AmfDatabase db;
  // Loading comes first, so that a damaged file gets the detailed message of describeLoadFailure
  // rather than the short header one below.
  if (!loadOrSay(path, passphrase, db, err)) return kExitError;
  if (readAmfHeader(path, dataVersion, formatVersion) != kDbOk) {
    err << "amscan: cannot read the header of " << path << "\n";
    return kExitError;
  }
  makeOutputFormatter(format)->database(db, dataVersion, formatVersion, out);
  return kExitClean;
}

namespace {

// Lists the ids that were kept and marks the rest: with 4, 7 and 9 held and a count of 5, the text
// is "4, 7, 9, ...".
std::string idList(const WriterChanges::Ids& ids) {
  std::string text;
  for (const int32_t id : ids.first) {
    if (!text.empty()) text += ", ";
    text += std::to_string(id);
  }
  if (ids.count > ids.first.size()) text += ", ...";
  return text;
}

// "added 1 (id 5), replaced 1 (id 1001)", with at most WriterChanges::kShownIds ids of each.
std::string describeChanges(const WriterChanges& changes) {
  std::string text;
  // A count of zero adds nothing, and the comma is written only after an earlier part. Counts of 0
  // added, 2 replaced and 1 deleted give "replaced 2 (ids 3, 8), deleted 1 (id 5)".
  const auto part = [&text](const char* verb, const WriterChanges::Ids& ids) {
    if (ids.count == 0) return;
    if (!text.empty()) text += ", ";
    text += verb;
    text += ' ';
    text += std::to_string(ids.count);
    text += ids.count == 1 ? " (id " : " (ids ";
    text += idList(ids);
    text += ')';
  };
  part("added", changes.added);
  part("replaced", changes.replaced);
  part("deleted", changes.deleted);
  return text.empty() ? "no record changed" : text;
}

void warnOfChanges(const WriterChanges& changes, bool create, int32_t fileVersion,
                   std::optional<int32_t> currentVersion, const std::string& rulesPath,
                   std::ostream& err) {
  for (const int32_t id : changes.absentDeletes.first) {
    err << "amscan: " << rulesPath << ": warning: delete of id " << id
        << ": the database holds no such record\n";
  }
  // The loop above names only the ids that were held; the remainder is summed up in one line, so a
  // count of 14 with 10 held reports 4 more.
  if (changes.absentDeletes.count > changes.absentDeletes.first.size()) {
    err << "amscan: " << rulesPath << ": warning: and "
        << changes.absentDeletes.count - changes.absentDeletes.first.size()
        << " more deletes of ids the database does not hold\n";
  }
  // A create loads no old records, so a replacement can only come from an id repeated in the rule
  // file. In an update it is normal and gets no warning.
  if (create && changes.replaced.count != 0) {
    err << "amscan: " << rulesPath << ": warning: " << changes.replaced.count
        << (changes.replaced.count == 1 ? " id is" : " ids are")
        << " given by more than one record (ids " << idList(changes.replaced)
        << "); the last of each is kept [duplicate-id]\n";
  }
  // There is no current version on a create or when the header could not be read. File version 7
  // against 9 warns, 9 against 9 does not, and the save goes ahead either way.
  if (currentVersion && fileVersion < *currentVersion) {
    err << "amscan: " << rulesPath << ": warning: data version " << fileVersion
        << " is lower than the database's " << *currentVersion << "\n";
  }
}

// A file that cannot be examined counts as 0 bytes, so a missing one adds nothing to the sum given
// to the DatabaseWriter.
uint64_t fileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// The records of the database at `path` into `writer`, as the records the update starts from.
bool keepDatabase(const std::string& path, std::string_view passphrase, DatabaseWriter& writer,
                  std::optional<int32_t>& version, std::ostream& err) {
  AmfDatabase current;
  if (!loadOrSay(path, passphrase, current, err)) return false;
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;
  // A header that cannot be read leaves the version empty, which only drops the lower-version
  // warning; the update goes on.
  if (readAmfHeader(path, dataVersion, formatVersion) == kDbOk) version = dataVersion;
  // The loop variable is not const, so each record can be emptied once encoded and the loaded copy
  // shrinks while the writer's image grows.
  for (MalwareRecord& record : current.records) {
    writer.keep(record);
    record = MalwareRecord{};  // its texts and blobs are in the image now
  }
  return true;
}

// The records of the rule file, encoded as they are read.
class RuleFileFeed {
 public:
  explicit RuleFileFeed(DatabaseWriter& writer) : writer_(writer) {}
  void operator()(VirusInfo&& info, size_t) {
    // A record with any other action, or one that buildMalwareRecord turns down, leaves the writer
    // unchanged.
    if (info.action == kActionDelete) {
      writer_.remove(info.id);
    } else if (info.action == kActionAddOrReplace && buildMalwareRecord(info, record_)) {
      writer_.add(record_);
    }
  }

 private:
  // Held by reference, so the records land in the caller's writer even though the feed itself is
  // passed as a temporary. The writer must outlive the feed.
  DatabaseWriter& writer_;
  MalwareRecord record_;
};

}  // namespace

// The rule file is read as a stream and its records encoded into the new database as they
// arrive, so neither the JSON text nor a list of its records is ever held; nothing is written
// unless the whole file reads without an error. Under the lock, the database is loaded (for an
// update), its records put first, and the result saved as one file.
int runDbApply(const std::string& path, const std::string& rulesPath, bool create, bool strict,
               std::string_view passphrase, const UpdateOptions& update, std::ostream& out,
               std::ostream& err) {
  // An early check that spares reading a whole rule file in vain. It proves nothing later on, so
  // it is repeated under the lock.
  if (create && fileExists(path)) {
    err << "amscan: " << path << " exists already; use `amscan db update` to change it\n";
    return kExitError;
  }
  DatabaseWriter writer(fileSize(rulesPath) + (create ? 0 : fileSize(path)));
  RuleFileRun run;
  // A rejected rule file returns before the lock is taken and before anything at the database path
  // is touched.
  if (!readCheckedRuleFile(rulesPath, update.limits, strict, RuleFileFeed(writer), run, err)) {
    return kExitError;
  }
  // Stays in scope until the function returns, covering the load, the merge and the save, so that
  // two updates cannot both start from the same old records.
  DatabaseLock lock(path);
  if (lock.acquire(update.lockWait) != kLockTaken) {
    err << "amscan: cannot write " << path << ": " << lock.problem() << "\n";
    return kExitError;
  }
  // Runs only with the lock held, so that a temporary file still being written by another holder
  // is not taken for a stale one.
  removeStaleTemporaries(path);
  // Another process may have created the database while the rule file was being read.
  if (create && fileExists(path)) {
    err << "amscan: " << path << " exists already; use `amscan db update` to change it\n";
    return kExitError;
  }
  std::optional<int32_t> currentVersion;
  // The update path starts afresh from a file it cannot load; a person who mistyped the pass
  // phrase wants to be told instead.
  if (!create && !keepDatabase(path, passphrase, writer, currentVersion, err)) return kExitError;
  WriterChanges changes;
  try {
    // Must follow both the rule records and the kept ones, and fills the changes used below. Too
    // large a body and a lack of memory both return before the save.
    if (writer.finish(changes) != kDbOk) {
      err << "amscan: cannot write " << path
          << ": the database would be larger than a database body can be\n";
      return kExitError;
    }
  } catch (const std::bad_alloc&) {
    err << "amscan: cannot write " << path << ": not enough memory\n";
    return kExitError;
  }
  warnOfChanges(changes, create, run.dataVersion, currentVersion, rulesPath, err);
  AmfHeader header;
  // The version comes from the rule file even when it is lower than the one being replaced.
  header.dataVersion = run.dataVersion;
  const int saved = writer.save(path, header, passphrase);
  if (saved != kDbOk) {
    err << "amscan: cannot write " << path << ": "
        << (saved == kDbCannotOpen ? "the file cannot be created" : "the save failed") << "\n";
    return kExitError;
  }
  out << path << ": " << describeChanges(changes) << "; " << changes.records
      << (changes.records == 1 ? " record" : " records") << ", data version " << run.dataVersion
      << "\n";
  return kExitClean;
}

}  // namespace kiln
