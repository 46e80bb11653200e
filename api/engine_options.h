// The bridge from the public options and the database loaders' results to the engine's own
// values: one place where amscan::Options becomes kiln::ScanOptions and a DbLoadResult becomes
// an amscan::Status. Library-internal; pure functions, any thread.
#ifndef AMSCAN_API_ENGINE_OPTIONS_H_
#define AMSCAN_API_ENGINE_OPTIONS_H_

#include "amscan/options.h"
#include "amscan/status.h"
#include "database/amf_database.h"
#include "engine/scan_options.h"

#include <string>

namespace amscan {

// `options` as the engine takes them. kInvalidArgument, naming the key, for a trusted key that
// parses neither as PEM nor as 64 hexadecimal digits; *out is then unchanged.
Status engineOptions(const Options& options, kiln::ScanOptions* out);

// The Status of a database load of `path`: ok, or the code of its cause with the cause's text
// (and the system's, when a call failed) as the message.
Status databaseStatus(const kiln::DbLoadResult& result, const std::string& path);

}  // namespace amscan

#endif  // AMSCAN_API_ENGINE_OPTIONS_H_
