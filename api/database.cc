#include "amscan/database.h"

#include "api/engine_options.h"
#include "database/amf_database.h"
#include "database/signature_checks.h"

#include <new>
#include <optional>
#include <string>

namespace amscan {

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

Status verifyDatabase(const std::string& path, const Options& options,
                      DatabaseSummary* summary) {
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

}  // namespace amscan
