// Functions over database files that need no Scanner: the header read, and the full check of a
// file. They keep no state; any number of threads may call them at once.
#ifndef AMSCAN_DATABASE_H_
#define AMSCAN_DATABASE_H_

#include "amscan/export.h"
#include "amscan/options.h"
#include "amscan/status.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace amscan {

// The 28-byte header of a database file.
struct DatabaseHeader {
  int32_t formatVersion = 0;  // 3 for the files this library writes and reads
  int32_t dataVersion = 0;    // the version of the records, raised by each update
};

// Reads the header of the file at `path` into *header (written only on success). Returns
// kCannotOpen when the file cannot be opened; kNotADatabase when it holds fewer than 28 bytes;
// kInvalidArgument for a null `header`. The body is not read: a header read says nothing of
// whether the records load.
AMSCAN_EXPORT Status readDatabaseHeader(const std::string& path, DatabaseHeader* header);

// What verifyDatabase found in a file that loads.
struct DatabaseSummary {
  DatabaseHeader header;
  size_t recordCount = 0;
};

// Loads the whole file at `path` as Scanner::open does (the pass phrase and trusted keys of
// `options`) and fills *summary. The same failures as Scanner::open.
AMSCAN_EXPORT Status verifyDatabase(const std::string& path, const Options& options,
                                    DatabaseSummary* summary);

}  // namespace amscan

#endif  // AMSCAN_DATABASE_H_
