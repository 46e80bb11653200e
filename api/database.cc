/*
 * Reads, checks, creates and updates rule database files for callers of the public API. Verifying,
 * creating and updating first turn the public options into engine options, and every step that
 * fails ends the call with its status. Both writers meet in applyRecords, which converts the whole
 * record list to server update entries before the file is touched. Running out of memory in these
 * three calls comes back as kNoMemory instead of an exception. Reading the header alone needs
 * neither options nor a passphrase.
 */
#include "amscan/database.h"

#include "api/engine_options.h"
#include "database/amf_database.h"
#include "database/feature_rule.h"
#include "database/malware_update.h"
#include "database/server_feature.h"
#include "database/signature_checks.h"
#include "packets/packets.h"

#include <sys/stat.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace amscan {
namespace {

// The message gives the type as the caller wrote it, before the server bit is added, so that it
// can be found in the caller's own record.
Status badFeature(const DatabaseRecord& record, const RecordFeature& feature) {
  return Status(Status::Code::kInvalidArgument, "record " + std::to_string(record.recordId) +
                                                    ": feature " + std::to_string(feature.type) +
                                                    " \"" + feature.text + "\" gives no rule");
}

// `record` as a server update carries it. A feature that would not convert is refused here:
// the update itself would skip its record without a word.
Status virusInfoOf(const DatabaseRecord& record, kiln::VirusInfo& info) {
  info.id = record.recordId;
  info.category = record.category;
  info.priority = record.priority;
  info.name1 = record.name;
  info.text4 = record.description;
  info.text8 = record.label;
  info.text13 = record.advice;
  info.number7 = record.reportedNumber;
  info.action = record.remove ? kiln::kActionDelete : kiln::kActionAddOrReplace;
  // The features of a removal are not looked at, so one that would not convert does not stop the
  // removal.
  if (record.remove) return Status();
  for (const RecordFeature& feature : record.features) {
    // The range is tested before the cast to 16 bits below, so a type outside it is refused and
    // not narrowed into some other code.
    if (feature.type < kiln::kFirstFeatureType || feature.type > kiln::kLastFeatureType) {
      return badFeature(record, feature);
    }
    const auto code = static_cast<int16_t>(feature.type + kiln::kServerCodeBit);
    // The parsed rule is thrown away: parsing only proves that the text converts, and the update
    // carries the text itself.
    if (!kiln::parseServerFeature(code, feature.text).has_value()) {
      return badFeature(record, feature);
    }
    info.features.push_back({code, feature.text});
  }
  return Status();
}

// Applies `records` to the file at `path` through the update path, which locks the file and
// saves it beside and renames it into place.
Status applyRecords(const std::string& path, const std::string& passphrase,
                    const std::vector<DatabaseRecord>& records, int32_t dataVersion) {
  // All records are converted before the update starts, so a bad feature in the last one still
  // leaves the file as it was.
  std::vector<kiln::VirusInfo> infos(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    Status status = virusInfoOf(records[i], infos[i]);
    if (!status.ok()) return status;
  }
  kiln::VirusServerInfo server;
  server.dataVersion = dataVersion;
  std::string problem;
  const int saved = kiln::updateDatabaseFile(path, server, infos, passphrase, kiln::TrustedKeys{},
                                             {}, kiln::UpdateOptions(), &problem);
  if (saved == kiln::kDbOk) return Status();
  // An update can fail without giving a text; the message then still says more than the path.
  if (problem.empty()) problem = "cannot be written";
  // Only a file that cannot be opened keeps a code of its own; other failures of the update all
  // become kIoError.
  const Status::Code code =
      saved == kiln::kDbCannotOpen ? Status::Code::kCannotOpen : Status::Code::kIoError;
  return Status(code, path + ": " + problem);
}

}  // namespace

// Both versions are read into locals and copied at the end, so a failed read leaves *header as the
// caller had it.
Status readDatabaseHeader(const std::string& path, DatabaseHeader* header) {
  if (header == nullptr) return Status(Status::Code::kInvalidArgument, "null header");
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;
  const int read = kiln::readAmfHeader(path, dataVersion, formatVersion);
  if (read == kiln::kDbCannotOpen) {
    return Status(Status::Code::kCannotOpen, path + ": cannot be opened");
  }
  if (read != kiln::kDbOk) {
    return Status(Status::Code::kNotADatabase, path + ": shorter than a database header");
  }
  header->dataVersion = dataVersion;
  header->formatVersion = formatVersion;
  return Status();
}

// The whole database is loaded to get the record count, so a file that passes here has also been
// deciphered and decoded. *summary is written last, after every check, and stays unchanged on
// failure.
Status verifyDatabase(const std::string& path, const Options& options, DatabaseSummary* summary) {
  if (summary == nullptr) return Status(Status::Code::kInvalidArgument, "null summary");
  try {
    kiln::ScanOptions engine;
    Status status = engineOptions(options, &engine);
    if (!status.ok()) return status;
    kiln::AmfDatabase db;
    db.path = path;
    kiln::SignatureCheck check;
    std::optional<int32_t> fileDataVersion;
    status = databaseStatus(kiln::loadCheckedDatabase(db, engine.passphrase, engine.trustedKeys,
                                                      check, fileDataVersion),
                            path);
    if (!status.ok()) return status;
    DatabaseHeader header;
    // This opens the file a second time. The format version comes from this read even when the
    // data version is replaced below.
    status = readDatabaseHeader(path, &header);
    if (!status.ok()) return status;
    // Under trusted keys the version is that of the very bytes checked, not of a file that may
    // have replaced them since.
    if (fileDataVersion.has_value()) header.dataVersion = *fileDataVersion;
    summary->header = header;
    summary->recordCount = db.records.size();
    return Status();
  } catch (const std::bad_alloc&) {
    return Status(Status::Code::kNoMemory, path + ": not enough memory to load it");
  }
}

Status createDatabase(const std::string& path, const Options& options,
                      const std::vector<DatabaseRecord>& records, int32_t dataVersion) {
  try {
    kiln::ScanOptions engine;
    Status status = engineOptions(options, &engine);
    if (!status.ok()) return status;
    struct stat existing {};
    // lstat does not follow links, so even a link that points nowhere counts as existing. When
    // lstat fails for another reason, such as a missing directory, the call goes on and the write
    // reports the problem.
    if (::lstat(path.c_str(), &existing) == 0) {
      return Status(Status::Code::kAlreadyExists, path + ": exists already");
    }
    // A new file has no records to remove, so removals are dropped: a list of record 5 and a
    // removal of 6 writes record 5 alone.
    std::vector<DatabaseRecord> kept;
    for (const DatabaseRecord& record : records) {
      if (!record.remove) kept.push_back(record);
    }
    return applyRecords(path, engine.passphrase, kept, dataVersion);
  } catch (const std::bad_alloc&) {
    return Status(Status::Code::kNoMemory, path + ": out of memory");
  }
}

Status updateDatabase(const std::string& path, const Options& options,
                      const std::vector<DatabaseRecord>& records, int32_t dataVersion) {
  try {
    kiln::ScanOptions engine;
    Status status = engineOptions(options, &engine);
    if (!status.ok()) return status;
    // The update path would start a database that does not load afresh; a caller's update of
    // an unreadable file is refused instead, the file left alone.
    kiln::AmfDatabase db;
    db.path = path;
    // Only the status of this load is used; applyRecords is given the path and not the loaded
    // copy. A wrong passphrase therefore ends the call here, before anything is written.
    status = databaseStatus(kiln::loadDatabase(db, engine.passphrase), path);
    if (!status.ok()) return status;
    return applyRecords(path, engine.passphrase, records, dataVersion);
  } catch (const std::bad_alloc&) {
    return Status(Status::Code::kNoMemory, path + ": out of memory");
  }
}

}  // namespace amscan
