// The checks a reader with trusted publisher keys makes before it uses a database file or an
// update: database files signed by a detached "<path>.sig", updates by the signature record in
// VirusServerInfo tag 7 (both laid out in crypto/signature_record.h). Under TrustedKeys whose
// `required` is false every check passes, so a library built without keys behaves as before.
//
// Functions without state; any thread, on distinct databases.
#ifndef AMSCAN_DATABASE_SIGNATURE_CHECKS_H_
#define AMSCAN_DATABASE_SIGNATURE_CHECKS_H_

#include "crypto/signature_record.h"
#include "database/amf_database.h"
#include "packets/packets.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiln {

// "<path>.sig": where the signature of the database file at `path` is kept.
std::string databaseSignaturePath(const std::string& path);

// The header's dataVersion (bytes 24..27) of the database file bytes `file`; 0 when they are
// shorter than the header.
int32_t databaseFileDataVersion(std::span<const uint8_t> file);

// Whether the database file bytes `file`, read from `path`, may be used. kSignatureValid when
// keys are not required, or there is no "<path>.sig" and trusted.signedFilesOnly is not set
// (kSignatureAbsent when it is); otherwise the result of checking the signature file against
// `file` (kSignatureMalformed also for a signature file that exists but cannot be read).
SignatureCheck checkDatabaseSignature(const TrustedKeys& trusted, const std::string& path,
                                      std::span<const uint8_t> file);

// Whether an update may be applied. kSignatureValid when keys are not required; otherwise the
// result of checking serverInfo.updateSignature against the exact "vil" packet bytes
// `virusList` and serverInfo.dataVersion (an absent signature is kSignatureMalformed).
SignatureCheck checkUpdateSignature(const TrustedKeys& trusted, const VirusServerInfo& serverInfo,
                                    std::span<const uint8_t> virusList);

// Loads the database at db.path as loadDatabase does, and, when keys are required, only after
// its signature file (if any) checked out against the very bytes that are then deciphered, so
// nothing can change in between. Returns what loadDatabase returns (kCannotOpen with the errno
// of the failed open); kSignatureRefused when the signature does not check, `check` then saying
// why and db.records unchanged. `fileDataVersion` gets the header's dataVersion of the bytes
// read when keys are required and the file holds a header; otherwise it is left alone.
DbLoadResult loadCheckedDatabase(AmfDatabase& db, std::string_view passphrase,
                                 const TrustedKeys& trusted, SignatureCheck& check,
                                 std::optional<int32_t>& fileDataVersion);
// The same for the file at `path`, its deciphered body handed to `decode` (amf_database.h).
DbLoadResult loadCheckedDatabase(const std::string& path, std::string_view passphrase,
                                 const TrustedKeys& trusted, SignatureCheck& check,
                                 std::optional<int32_t>& fileDataVersion,
                                 const BodyDecoder& decode);

// Whether an update bringing dataVersion `next` may replace a database whose header holds
// `current` (nullopt: no database, or none with a header). Without required keys always; with
// them only a higher version, so an old signed update cannot be replayed to roll the database
// back or to undo a later deletion.
bool updateVersionAccepted(const TrustedKeys& trusted, std::optional<int32_t> current,
                           int32_t next);

// Under required keys, removes "<path>.sig" before an update rewrites the database (it would no
// longer match, and the database would then be refused). True when it is gone or never was, and
// always without required keys (the file is then left alone).
bool dropDatabaseSignature(const TrustedKeys& trusted, const std::string& path);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_SIGNATURE_CHECKS_H_
